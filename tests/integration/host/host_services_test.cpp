/*
 * Checks the Qt side of the host: the registry of native services, the window manager acting on a
 * real MainWindow, the tray menu and the single-instance hand-over. Results are read back from the
 * Qt objects themselves, and signals are counted with QSignalSpy. The window manager tests share a
 * fixture in which manager and spy are bound to the same window. The single-instance tests put two
 * objects on one socket path in a temporary directory.
 */
#include "main_window.h"
#include "common/errors.h"
#include "gui/native/native_registry.h"
#include "plugins/qt_tray.h"
#include "plugins/qt_window_manager.h"
#include "register_native_services.h"
#include "single_instance.h"
#include "gui/ui/tray_menu.h"

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QMenu>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

namespace zelvo {
namespace {

TEST(HostServices, RegisteredInTheOrderTheProgramExpects)
{
    NativeRegistry registry;
    MainWindow window;
    RegisterGeneratedPlugins(registry, window);
    // The whole list is compared, so a service that is added, dropped or moved in
    // RegisterGeneratedPlugins fails here.
    EXPECT_EQ(registry.registrationOrder(), QStringList({"secureStore", "screenInfo", "tray", "windowManager"}));
    EXPECT_NO_THROW(registry.windowManager());
}

TEST(HostServices, MissingServiceIsAStateError)
{
    NativeRegistry registry;
    EXPECT_THROW(registry.tray(), StateError);
}

// The order of the members matters: the manager refers to the window and the spy watches the
// manager. Members are destroyed in reverse, so each one goes before the one it depends on.
class WindowManagerTest : public ::testing::Test {
protected:
    MainWindow window;
    QtWindowManager manager{window};
    QSignalSpy closeRequests{&manager, &WindowManager::closeRequested};
};

TEST_F(WindowManagerTest, PreventCloseTurnsTheCloseButtonIntoARequest)
{
    manager.setPreventClose(true);
    manager.show();
    // QWidget::close() returns false when the close event was refused. The window then stays
    // visible and the attempt shows up as one closeRequested signal.
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(closeRequests.count(), 1);

    manager.setPreventClose(false);
    EXPECT_TRUE(window.close());
    EXPECT_FALSE(window.isVisible());
    // Still one: the second close went through directly and did not raise another request.
    EXPECT_EQ(closeRequests.count(), 1);
}

TEST_F(WindowManagerTest, ShowRestoresAMinimisedWindow)
{
    window.showMinimized();
    ASSERT_TRUE(manager.isMinimized());
    manager.show();
    // Qt counts a minimised window as visible, so isVisible() alone would not show that it was
    // restored.
    EXPECT_FALSE(manager.isMinimized());
    EXPECT_TRUE(window.isVisible());
}

// The offscreen platform has no tray, like a desktop without one: a hidden window could never come
// back, so hiding minimises and the window stays in the task bar.
TEST_F(WindowManagerTest, WithoutATrayHidingMinimisesAndTheTaskBarKeepsTheWindow)
{
    // The expectations below hold only without a tray. On a platform that has one the test stops
    // here instead of failing further down for an unclear reason.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    manager.setSkipTaskbar(true);
    manager.show();
    manager.hide();
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(manager.isMinimized());
    // Qt::Tool would take the window out of the task bar on common desktops, so it must be absent
    // even though setSkipTaskbar(true) was called.
    EXPECT_FALSE(window.windowFlags().testFlag(Qt::Tool));
    manager.show();
    EXPECT_FALSE(manager.isMinimized());
}

TEST_F(WindowManagerTest, ShapingLeavesFullScreenAndMaximised)
{
    window.showFullScreen();
    ASSERT_TRUE(manager.isFullScreen());
    manager.leaveFullScreen();
    EXPECT_FALSE(manager.isFullScreen());

    window.showMaximized();
    ASSERT_TRUE(manager.isMaximized());
    manager.unmaximize();
    EXPECT_FALSE(manager.isMaximized());

    manager.setSize({460, 720});
    manager.setTitle(QStringLiteral("ZELVO AI Rivuvu"));
    EXPECT_EQ(window.size(), QSize(460, 720));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("ZELVO AI Rivuvu"));
}

// The host owns its window (on main's stack); destroying it must leave the freeing to that owner.
TEST_F(WindowManagerTest, DestroyClosesTheWindowAndLeavesItToItsOwner)
{
    manager.setPreventClose(true);
    manager.show();
    manager.destroy();
    // No event loop runs here, so a deleteLater() on the window would stay pending and go
    // unnoticed. Delivering deferred deletions now would bring it to light while the fixture still
    // owns the window.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(manager.isPreventClose());
    // Close prevention was on when destroy() was called, yet no request was raised: destroy() does
    // not ask back.
    EXPECT_EQ(closeRequests.count(), 0);
}

TEST_F(WindowManagerTest, ContentIsReplacedAndOwned)
{
    // QPointer becomes null when its widget is deleted. That is how the last check sees that the
    // second setContent() freed the first widget, and did so at once, since no events are
    // processed in between.
    QPointer<QWidget> first = new QWidget;
    manager.setContent(first);
    EXPECT_EQ(first->parentWidget(), &window);
    manager.setContent(new QWidget);
    EXPECT_TRUE(first.isNull());
}

TEST(QtTrayTest, MenuEntriesReportTheirKeys)
{
    QtTray tray;
    tray.setContextMenu(trayMenu(BridgeState::running));
    QStringList texts;
    for (const QAction* action : tray.menu()->actions())
        texts << (action->isSeparator() ? QStringLiteral("—") : action->text());
    EXPECT_EQ(texts, QStringList({"Einstellungen öffnen", "—", "Brücke stoppen", "—", "Beenden"}));

    QSignalSpy chosen(&tray, &Tray::menuItemClicked);
    // Separators are actions too and take up an index: 0 is the settings entry, 1 a separator, 2
    // the bridge entry, 3 a separator and 4 the quit entry.
    tray.menu()->actions().at(2)->trigger();
    tray.menu()->actions().at(4)->trigger();
    ASSERT_EQ(chosen.count(), 2);
    EXPECT_EQ(chosen.at(0).at(0).toString(), QStringLiteral("toggle"));
    EXPECT_EQ(chosen.at(1).at(0).toString(), QStringLiteral("quit"));

    // A rebuilt menu replaces the old one entirely.
    tray.setContextMenu(trayMenu(BridgeState::stopped));
    EXPECT_EQ(tray.menu()->actions().at(2)->text(), QStringLiteral("Brücke starten"));
    EXPECT_EQ(tray.menu()->actions().size(), 5);
}

} // namespace
} // namespace zelvo

namespace zelvo {
namespace {

TEST(SingleInstanceTest, ASecondLaunchHandsOverToTheFirst)
{
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("instance.socket"));
    SingleInstance first(name);
    ASSERT_TRUE(first.claim());
    // The spy has to exist before the second claim, or an early signal would be lost.
    QSignalSpy shown(&first, &SingleInstance::activationRequested);

    SingleInstance second(name);
    EXPECT_FALSE(second.claim());
    // Both instances live in this thread, so the first can react to the second only while wait()
    // runs the event loop.
    EXPECT_TRUE(shown.wait(5000));
    EXPECT_EQ(shown.count(), 1);
}

TEST(SingleInstanceTest, ASocketLeftByAnEndedProgramIsTakenOver)
{
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("instance.socket"));
    // What a killed program leaves: the file at the meeting point, nobody listening.
    QFile stale(name);
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    SingleInstance next(name);
    EXPECT_TRUE(next.claim());
}

} // namespace
} // namespace zelvo
