/*
 * Stands in for the tray, window and screens of the platform, so start-up code can run without a
 * desktop. The tray and window write each action as a line to a call log, which they can share so
 * that one sequence covers both. State queries are not logged; they answer from public fields that
 * a test can preset or inspect.
 */
#pragma once

#include "gui/native/screen_info.h"
#include "gui/native/tray.h"
#include "gui/native/window_manager.h"

#include <QStringList>
#include <QWidget>

#include <memory>

namespace zelvo::test {

// Every call, in order, as one line each ("show", "setSize 460x720", …).
struct CallLog {
    QStringList calls;
    void add(const QString& call) { calls << call; }
};

// A tray that records what the program does with it; clicks are played with the emit… calls.
class FakeTray : public Tray {
public:
    // Without an argument the tray gets a log of its own, which is enough when the order relative
    // to the window does not matter.
    explicit FakeTray(std::shared_ptr<CallLog> log = std::make_shared<CallLog>()) : log(std::move(log)) {}

    void setIcon(const QString& assetPath) override { log->add(QStringLiteral("tray.setIcon ") + assetPath); }
    void setContextMenu(const QList<TrayMenuItem>& items) override
    {
        // Replaces the earlier menu, so label always answers from the latest one.
        menu = items;
        log->add(QStringLiteral("tray.setContextMenu"));
    }
    void popUpContextMenu() override { log->add(QStringLiteral("tray.popUp")); }
    void notify(const QString& title, const QString& text) override
    {
        log->add(QStringLiteral("tray.notify ") + title + QStringLiteral(": ") + text);
    }
    void destroy() override { log->add(QStringLiteral("tray.destroy")); }

    // The label of the menu entry with `key`, or empty.
    QString label(const QString& key) const
    {
        // The first entry with the key wins. An unknown key and an entry with an empty label give
        // the same result.
        for (const TrayMenuItem& item : menu)
            if (item.key == key)
                return item.label;
        return {};
    }

    std::shared_ptr<CallLog> log;
    QList<TrayMenuItem> menu;
};

// A window that only records; its state flags can be preset to play a window left in an odd state.
class FakeWindowManager : public WindowManager {
public:
    explicit FakeWindowManager(std::shared_ptr<CallLog> log = std::make_shared<CallLog>()) : log(std::move(log)) {}

    void initialise() override { log->add(QStringLiteral("window.initialise")); }
    QCoro::Task<void> untilShowable() override
    {
        log->add(QStringLiteral("window.untilShowable"));
        // Makes this a coroutine that finishes without waiting, so the caller goes straight on.
        co_return;
    }
    void setContent(QWidget* widget) override
    {
        // Takes ownership of the widget and deletes the one set before, if there was another.
        content.reset(widget);
        log->add(QStringLiteral("window.setContent"));
    }
    void useNormalTitleBar() override { log->add(QStringLiteral("window.useNormalTitleBar")); }
    bool isFullScreen() const override { return fullScreen; }
    // Clears the flag as well as logging, so a later isFullScreen sees the window as having left
    // that state.
    void leaveFullScreen() override { fullScreen = false, log->add(QStringLiteral("window.leaveFullScreen")); }
    bool isMaximized() const override { return maximized; }
    void unmaximize() override { maximized = false, log->add(QStringLiteral("window.unmaximize")); }
    bool isMinimized() const override { return minimized; }
    void restore() override { minimized = false, log->add(QStringLiteral("window.restore")); }
    void setSize(QSize size) override
    {
        log->add(QStringLiteral("window.setSize %1x%2").arg(size.width()).arg(size.height()));
    }
    void setPosition(QPoint topLeft) override
    {
        log->add(QStringLiteral("window.setPosition %1,%2").arg(topLeft.x()).arg(topLeft.y()));
    }
    // The bool is formatted as a number, so the log reads 1 or 0.
    void setSkipTaskbar(bool skip) override { log->add(QStringLiteral("window.setSkipTaskbar %1").arg(skip)); }
    void setTitle(const QString& title) override { log->add(QStringLiteral("window.setTitle ") + title); }
    void setPreventClose(bool prevent) override
    {
        preventClose = prevent;
        log->add(QStringLiteral("window.setPreventClose %1").arg(prevent));
    }
    bool isPreventClose() const override { return preventClose; }
    // Showing also ends the minimised state but leaves fullScreen and maximized as they are.
    void show() override { minimized = false, log->add(QStringLiteral("window.show")); }
    void focus() override { log->add(QStringLiteral("window.focus")); }
    void hide() override { log->add(QStringLiteral("window.hide")); }
    // Only logged: the content widget stays until this fake itself is destroyed.
    void destroy() override { log->add(QStringLiteral("window.destroy")); }

    std::shared_ptr<CallLog> log;
    std::unique_ptr<QWidget> content;
    bool fullScreen = false;
    bool maximized = false;
    bool minimized = false;
    bool preventClose = false;
};

// Screens and mouse position as plain fields, which a test changes before start-up reads them.
class FakeScreenInfo : public ScreenInfo {
public:
    QList<ScreenGeometry> screens() const override { return screenList; }
    QPoint cursorPosition() const override { return cursor; }

    // The second rectangle is smaller than the first, so the two can be told apart: a window 720
    // high centred in the second gets y 65, in the first it would get 90.
    QList<ScreenGeometry> screenList{{QRect(0, 0, 1440, 900), QRect(0, 25, 1440, 800)}};
    QPoint cursor{100, 100};
};

} // namespace zelvo::test
