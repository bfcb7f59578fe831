/*
 * Drives the tray application against a bridge service and a test homeserver, with recording fakes
 * for tray and window in the first group of tests and the Qt ones in the last. Tests act through
 * tray and window signals, clicks or direct calls to the bridge. They then compare the resulting
 * labels, the bridge's state and, with the fakes, one call log that tray and window share.
 * Starting and stopping take time, so a test waits for the state first and for the labels after
 * it.
 */
#include "gui/ui/bridge_app.h"

#include "core/backends/backend.h"
#include "core/bridge/bridge_service.h"
#include "core/settings/bridge_settings.h"
#include "gui/ui/settings_window.h"
#include "gui/ui/tray_menu.h"

#include "main_window.h"
#include "plugins/qt_tray.h"
#include "plugins/qt_window_manager.h"

#include "fake_native_services.h"
#include "fake_verifier.h"
#include "memory_secure_store.h"
#include "run_task.h"
#include "test_homeserver.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QFile>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace zelvo {
namespace {

using test::CallLog;
using test::MemorySecureStore;
using test::FakeTray;
using test::FakeVerifier;
using test::FakeWindowManager;
using test::TestHomeserver;

// Verifies at once and answers each prompt with the prompt itself, so the bridge can run with no
// model behind it.
class SilentBackend : public Backend {
public:
    QCoro::Task<void> verify() override { co_return; }
    QCoro::Task<QString> run(QString prompt, QList<ChatTurn>) override { co_return prompt; }
};

// Notes the bridge's state at the moment the tray icon is removed.
class RecordingTray : public FakeTray {
public:
    using FakeTray::FakeTray;
    // The base class acts first, then the state is read. Without a bridge to ask, the note stays
    // empty.
    void destroy() override
    {
        FakeTray::destroy();
        stateAtDestroy = bridge ? std::optional(bridge->current().state) : std::nullopt;
    }
    // Not owned. It is null until the fixture has built the bridge, which happens after the tray
    // exists.
    BridgeService* bridge = nullptr;
    // Empty until the icon is removed, so comparing it with a state also fails when destroy() was
    // never called.
    std::optional<BridgeState> stateAtDestroy;
};

class BridgeAppTest : public ::testing::Test {
protected:
    // One homeserver serves all tests of a suite, so accounts pile up on it. The derived fixture's
    // suite runs this again and gets a server of its own, after the first suite has deleted the
    // previous one.
    static void SetUpTestSuite() { server = new TestHomeserver; }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    void SetUp() override
    {
        // The gateway key is read once here and kept by value. The backend factory ignores the
        // settings it is given, so a run configured for Ollama still gets the silent backend.
        bridge = std::make_unique<BridgeService>(BridgeService::Environment{
            storeDir.path(), [key = server->gatewayKey()] { return key; },
            [](const BridgeSettings&) { return std::make_unique<SilentBackend>(); },
            [] { return false; }}); // the tray does not care whether the chat is encrypted
        tray.bridge = bridge.get();
    }

    void TearDown() override
    {
        // The app goes first because it was built on the bridge, tray and window. The bridge is
        // then stopped to the end while its store folder still exists; tests that have already
        // stopped it pass through here too.
        app.reset();
        test::runTask(bridge->stop());
    }

    // Settings with which a start can succeed: a new owner, an AI account provisioned for that
    // owner, and its token. They live in memory only; a test that needs them in the keychain saves
    // them itself.
    std::unique_ptr<BridgeSettings> provisionedSettings()
    {
        // Static, so that names differ between tests sharing the homeserver: the first call makes
        // trayowner1, the next trayowner2.
        static int counter = 0;
        const auto owner = server->newPerson(QStringLiteral("trayowner%1").arg(++counter));
        const auto ai = server->provisionAi(owner);
        auto settings = std::make_unique<BridgeSettings>(keychain, server->url());
        settings->parentUserId = owner.userId;
        settings->aiUserId = ai.userId;
        settings->aiAccessToken = ai.token;
        settings->backend = BackendKind::ollama;
        return settings;
    }

    // The app takes the settings over, so a test reads them through app->settings() afterwards. A
    // bare widget stands in for the window's content.
    void makeApp(std::unique_ptr<BridgeSettings> settings)
    {
        app = std::make_unique<BridgeApp>(std::move(settings), *bridge, tray, window, new QWidget);
    }

    // Takes the entry's key, such as "toggle", not the label the user reads.
    void choose(const QString& key) { Q_EMIT tray.menuItemClicked(key); }

    // Gives false when the state is not reached within 20 seconds. It says nothing about labels,
    // which may follow later.
    bool waitForState(BridgeState state)
    {
        return test::waitUntil([&] { return bridge->current().state == state; }, std::chrono::seconds(20));
    }

    static TestHomeserver* server;
    QTemporaryDir storeDir;
    MemorySecureStore keychain;
    // Tray and window write into the same log, which makes the order between them testable. It
    // must be declared before both, as their initialisers copy the pointer.
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    RecordingTray tray{log};
    FakeWindowManager window{log};
    std::unique_ptr<BridgeService> bridge;
    // Declared last, so that it would be destroyed before everything it refers to.
    std::unique_ptr<BridgeApp> app;
};

TestHomeserver* BridgeAppTest::server = nullptr;

TEST_F(BridgeAppTest, InstallsTheWindowContentThenTheIconThenTheMenu)
{
    makeApp(std::make_unique<BridgeSettings>(keychain, server->url()));
    // The whole list is compared, so an extra call fails the test just as a swapped one does.
    EXPECT_EQ(log->calls, QStringList({"window.setContent", "tray.setIcon assets/tray_icon.png", "tray.setContextMenu"}));
    EXPECT_EQ(tray.menu, trayMenu(BridgeState::stopped));
    ASSERT_NE(window.content, nullptr);
    // The icon is compiled into the program under the asset path the tray is given.
    EXPECT_TRUE(QFile::exists(QStringLiteral(":/assets/tray_icon.png")));
}

TEST_F(BridgeAppTest, MouseButtonsAndCloseRequests)
{
    makeApp(std::make_unique<BridgeSettings>(keychain, server->url()));
    struct Case {
        const char* name;
        std::function<void()> act;
        QStringList expected;
    };
    // The two close requests differ only in preventClose, which decides between hiding the window
    // and doing nothing.
    const QList<Case> cases{
        {"left click shows and focuses", [&] { Q_EMIT tray.leftMouseDown(); }, {"window.show", "window.focus"}},
        {"right click only pops up the menu", [&] { Q_EMIT tray.rightMouseDown(); }, {"tray.popUp"}},
        {"show entry", [&] { choose("show"); }, {"window.show", "window.focus"}},
        {"unknown entry does nothing", [&] { choose("other"); }, {}},
        {"close with prevent-close hides",
         [&] {
             window.preventClose = true;
             Q_EMIT window.closeRequested();
         },
         {"window.hide"}},
        {"close without prevent-close leaves the window alone",
         [&] {
             window.preventClose = false;
             Q_EMIT window.closeRequested();
         },
         {}},
    };
    for (const Case& c : cases) {
        log->calls.clear();
        c.act();
        // Handlers that were queued get their turn before the log is read. Without this, a late
        // call would slip past the cases that expect none.
        QCoreApplication::processEvents();
        EXPECT_EQ(log->calls, c.expected) << c.name;
    }
}

TEST_F(BridgeAppTest, ToggleStartsAndStopsAndRelabelsAfterwards)
{
    makeApp(provisionedSettings());
    choose("toggle");
    ASSERT_TRUE(waitForState(BridgeState::running));
    // The menu is relabelled after the state has changed, hence the second wait. The same key then
    // stops what it started.
    ASSERT_TRUE(test::waitUntil([&] { return tray.label("toggle") == QStringLiteral("Brücke stoppen"); }, std::chrono::seconds(5)));

    choose("toggle");
    ASSERT_TRUE(waitForState(BridgeState::stopped));
    EXPECT_TRUE(test::waitUntil([&] { return tray.label("toggle") == QStringLiteral("Brücke starten"); }, std::chrono::seconds(5)));
}

TEST_F(BridgeAppTest, FailedStartKeepsOfferingToStart)
{
    makeApp(std::make_unique<BridgeSettings>(keychain, server->url())); // not provisioned
    log->calls.clear();
    choose("toggle");
    ASSERT_TRUE(waitForState(BridgeState::error));
    QCoreApplication::processEvents();
    // An error counts as not running, so the entry must offer a start again rather than a stop.
    EXPECT_EQ(tray.label("toggle"), QStringLiteral("Brücke starten"));
}

// The window's button and the tray's entry both say what they do now, whichever of them (or the
// autostart) changed the bridge's state, and do what they say.
TEST_F(BridgeAppTest, WindowAndTraySayWhatTheirSwitchDoesWhoeverSwitched)
{
    std::unique_ptr<BridgeSettings> settings = provisionedSettings();
    SettingsWindow::Dependencies dependencies;
    dependencies.bridge = bridge.get();
    // Built from the settings before they are moved into the app. Moving the unique_ptr leaves the
    // object where it is, so window and app work on the same settings.
    auto* screen = new SettingsWindow(*settings, dependencies);
    app = std::make_unique<BridgeApp>(std::move(settings), *bridge, tray, window, screen);
    screen->show();
    auto buttonLabel = [&] { return screen->findChild<QPushButton*>("bridgeButton")->text(); };
    auto statusLabel = [&] { return screen->findChild<QLabel*>("statusLabel")->text(); };
    // The status card shows the state once its signal has arrived; the labels must agree with it then.
    auto screenSays = [&](const QString& status, const QString& button, const QString& entry) {
        // All three texts must fit at the same moment; one that is right while another lags behind
        // does not count.
        return test::waitUntil(
            [&] { return statusLabel() == status && buttonLabel() == button && tray.label("toggle") == entry; },
            std::chrono::seconds(10));
    };
    const QString startEntry = QStringLiteral("Brücke starten");
    const QString stopEntry = QStringLiteral("Brücke stoppen");

    struct Step {
        const char* name;
        std::function<void()> act;
        BridgeState state;
        QString status;
        QString button;
        QString entry;
    };
    // Each step starts from the state the one before it left, so the order matters: the tray can
    // stop the bridge in the second step only because the window started it in the first.
    const Step steps[] = {
        {"start in the window", [&] { screen->findChild<QPushButton*>("bridgeButton")->click(); },
         BridgeState::running, "Aktiv", "Stoppen", stopEntry},
        {"stop in the tray", [&] { choose("toggle"); }, BridgeState::stopped, "Gestoppt", "Starten", startEntry},
        {"start in the tray", [&] { choose("toggle"); }, BridgeState::running, "Aktiv", "Stoppen", stopEntry},
        {"stop in the window", [&] { screen->findChild<QPushButton*>("bridgeButton")->click(); },
         BridgeState::stopped, "Gestoppt", "Starten", startEntry},
        {"start from elsewhere", [&] { test::runTask(bridge->start(app->settings())); }, BridgeState::running,
         "Aktiv", "Stoppen", stopEntry},
        {"stop in the tray again", [&] { choose("toggle"); }, BridgeState::stopped, "Gestoppt", "Starten",
         startEntry},
    };
    ASSERT_TRUE(screenSays("Gestoppt", "Starten", startEntry));
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        // A missed state ends the test, since the following steps would switch the wrong way.
        ASSERT_TRUE(waitForState(step.state));
        EXPECT_TRUE(screenSays(step.status, step.button, step.entry))
            << statusLabel().toStdString() << " / " << buttonLabel().toStdString() << " / "
            << tray.label("toggle").toStdString();
    }
}

// The tray starts the bridge with what is saved, never with a choice the window shows unsaved; the
// window then says that its choice takes effect at the next start.
TEST_F(BridgeAppTest, TheTrayStartsWithWhatIsSaved)
{
    std::unique_ptr<BridgeSettings> settings = provisionedSettings(); // Ollama, as stored
    test::runTask(settings->save());
    SettingsWindow::Dependencies dependencies;
    dependencies.bridge = bridge.get();
    auto* screen = new SettingsWindow(*settings, dependencies);
    app = std::make_unique<BridgeApp>(std::move(settings), *bridge, tray, window, screen);
    screen->show();
    auto* combo = screen->findChild<QComboBox*>("backendCombo");
    // Only the selection changes here; nothing saves it.
    combo->setCurrentIndex(combo->findData(int(BackendKind::openAi)));

    choose("toggle");
    ASSERT_TRUE(waitForState(BridgeState::running));
    ASSERT_NE(bridge->runSettings(), nullptr);
    // The stored choice must hold in three places: the settings of the run, those of the app, and
    // the keychain entry.
    EXPECT_EQ(bridge->runSettings()->backend, BackendKind::ollama);
    EXPECT_EQ(app->settings().backend, BackendKind::ollama);
    EXPECT_FALSE(keychain.items.value("zelvo_bridge_settings").contains("openai"));
    EXPECT_TRUE(test::waitUntil(
        [&] {
            // Looked up on each try, because the offer may not exist yet; a null result just means
            // waiting on.
            auto* offer = screen->findChild<QWidget*>("restartOffer");
            return offer && offer->isVisibleTo(screen);
        },
        std::chrono::seconds(10)));
}

TEST_F(BridgeAppTest, QuitStopsTheBridgeBeforeRemovingTheIconAndDestroyingTheWindow)
{
    makeApp(provisionedSettings());
    test::runTask(bridge->start(app->settings()));
    ASSERT_EQ(bridge->current().state, BridgeState::running);
    // Switched on so that quitting has to lift it, which the log shows as "window.setPreventClose
    // 0".
    window.preventClose = true;
    log->calls.clear();

    choose("quit");
    // Destroying the window is the last call expected, so once it is logged the earlier ones are
    // there to compare.
    ASSERT_TRUE(test::waitUntil([&] { return log->calls.contains("window.destroy"); }, std::chrono::seconds(20)));
    EXPECT_EQ(log->calls, QStringList({"tray.destroy", "window.setPreventClose 0", "window.destroy"}));
    // The bridge writes nothing to the log, so its place in the order is shown by the state noted
    // when the icon went.
    EXPECT_EQ(tray.stateAtDestroy, BridgeState::stopped);
}

// A verification the owner asks for brings the window up, closed or not, and says so beside the tray
// icon once; the emoji bring it back should it have been closed meanwhile. One the AI account asked
// for, in the window, and every step after the emoji leave the window as it is.
TEST_F(BridgeAppTest, TheOwnersVerificationBringsTheWindowUp)
{
    makeApp(std::make_unique<BridgeSettings>(keychain, server->url()));
    FakeVerifier verifier;
    bridge->ownerVerification().attach(verifier, QStringLiteral("@owner:localhost"),
                                       [] { return std::optional(QStringLiteral("!chat:localhost")); });
    const QString notified = QStringLiteral("tray.notify Verifizierung mit deinem Konto: Dein Konto möchte die "
                                            "Brücke verifizieren — vergleiche die Emojis im Fenster.");
    const matrix::ShortAuthString code = FakeVerifier::emojiCode({1, 2, 3, 4, 5, 6, 7});
    window.preventClose = true;
    const auto close = [&] { Q_EMIT window.closeRequested(); };
    struct Step {
        const char* name;
        std::function<void()> act;
        QStringList expected;
    };
    // The steps form one continuous story: two verifications by the owner with one by the AI
    // account between them. Where the window is closed first, "window.hide" heads the expected
    // calls; the owner's later request finds it open, yet still shows and focuses it.
    const Step steps[] = {
        {"the owner asks while the window is closed",
         [&] {
             close();
             verifier.ownerAsks();
         },
         {"window.hide", "window.show", "window.focus", notified}},
        {"closed again, the emoji bring it back",
         [&] {
             close();
             verifier.showCode(code);
         },
         {"window.hide", "window.show", "window.focus"}},
        {"confirmed", [&] { bridge->ownerVerification().confirmMatch(); }, {}},
        {"done", [&] { verifier.finish(); }, {}},
        {"the AI account asks", [&] { test::runTask(bridge->ownerVerification().request()); }, {}},
        {"its emoji", [&] { verifier.showCode(code); }, {}},
        {"cancelled", [&] { verifier.end(QStringLiteral("m.user"), false); }, {}},
        {"the owner asks again", [&] { verifier.ownerAsks(); }, {"window.show", "window.focus", notified}},
        {"a time-out", [&] { verifier.end(QStringLiteral("m.timeout"), true); }, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        log->calls.clear();
        step.act();
        QCoreApplication::processEvents();
        EXPECT_EQ(log->calls, step.expected);
    }
    // The verifier is a local and ends before the fixture's bridge does, so it has to be detached
    // here.
    bridge->ownerVerification().detach();
}

// The host's own tray and window, chosen from as a user does: the menu pops up and an entry is
// clicked. A handler that finishes at once replaces or removes the menu inside that very click.
class RealTrayTest : public BridgeAppTest {
protected:
    // Prevent-close is on before the window shows, so that closing it puts it away instead of
    // ending it.
    void makeRealApp(std::unique_ptr<BridgeSettings> settings)
    {
        app = std::make_unique<BridgeApp>(std::move(settings), *bridge, realTray, manager, new QWidget);
        manager.setPreventClose(true);
        manager.show();
    }

    // The toggle is found by its position, third in the menu, so reordering the menu means
    // changing this index. Without a menu the text is empty and matches no label.
    QString toggleLabel() const { return realTray.menu() ? realTray.menu()->actions().at(2)->text() : QString(); }

    void click(const QString& label)
    {
        realTray.popUpContextMenu();
        // The menu is fetched anew for each click, since an earlier click may have replaced it.
        // Simulating the mouse needs a non-const widget.
        auto* menu = const_cast<QMenu*>(realTray.menu());
        ASSERT_NE(menu, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
        QAction* entry = nullptr;
        for (QAction* action : menu->actions())
            if (action->text() == label)
                entry = action;
        ASSERT_NE(entry, nullptr) << label.toStdString();
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(entry).center());
        QCoreApplication::processEvents();
        // processEvents() alone can leave objects given to deleteLater() waiting, so their
        // deletion is forced here. Menu and entry may be gone afterwards and must not be touched.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // These members are destroyed before the base fixture's app, which refers to the manager and
    // the tray. That works because TearDown() resets the app while they still exist. The window
    // comes first, as the manager is built on it.
    MainWindow mainWindow;
    QtWindowManager manager{mainWindow};
    QtTray realTray;
};

TEST_F(RealTrayTest, AnEntryThatFinishesAtOnceMayReplaceItsMenu)
{
    makeRealApp(std::make_unique<BridgeSettings>(keychain, server->url())); // not provisioned: fails at once
    // Repeated because the later rounds begin in the error state, with a menu the previous click
    // may have replaced. What counts then is that the click is survived and the entry still offers
    // a start.
    for (int i = 0; i < 3; ++i) {
        click(QStringLiteral("Brücke starten"));
        ASSERT_TRUE(waitForState(BridgeState::error));
        EXPECT_EQ(toggleLabel(), QStringLiteral("Brücke starten"));
    }
}

// The window the user closed comes back for the owner's verification.
TEST_F(RealTrayTest, TheOwnersVerificationOpensTheClosedWindow)
{
    makeRealApp(std::make_unique<BridgeSettings>(keychain, server->url()));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&mainWindow));
    // Closed, it is hidden, or minimised where the desktop has no tray to show it from again.
    const auto open = [&] { return mainWindow.isVisible() && !mainWindow.isMinimized(); };
    mainWindow.close();
    ASSERT_FALSE(open());
    FakeVerifier verifier;
    // No chat is known here, unlike in the test with the fakes; the window must come up all the
    // same.
    bridge->ownerVerification().attach(verifier, QStringLiteral("@owner:localhost"), [] { return std::nullopt; });
    verifier.ownerAsks();
    EXPECT_TRUE(test::waitUntil(open));
    bridge->ownerVerification().detach();
}

TEST_F(RealTrayTest, StartStopAndQuitFromTheMenu)
{
    makeRealApp(provisionedSettings());
    click(QStringLiteral("Brücke starten"));
    ASSERT_TRUE(waitForState(BridgeState::running));
    ASSERT_TRUE(test::waitUntil([&] { return toggleLabel() == QStringLiteral("Brücke stoppen"); }, std::chrono::seconds(5)));

    click(QStringLiteral("Brücke stoppen"));
    ASSERT_TRUE(waitForState(BridgeState::stopped));
    ASSERT_TRUE(test::waitUntil([&] { return toggleLabel() == QStringLiteral("Brücke starten"); }, std::chrono::seconds(5)));

    click(QStringLiteral("Beenden"));
    ASSERT_TRUE(test::waitUntil([&] { return !mainWindow.isVisible(); }, std::chrono::seconds(20)));
    // Lets a menu awaiting deletion go before the tray is asked for it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(realTray.menu(), nullptr);
    // Quitting must also have lifted the prevent-close that makeRealApp() set.
    EXPECT_FALSE(manager.isPreventClose());
    EXPECT_EQ(bridge->current().state, BridgeState::stopped);
}

} // namespace
} // namespace zelvo
