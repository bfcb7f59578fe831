#include "plugins/qt_window_manager.h"

#include "main_window.h"
#ifdef Q_OS_MACOS
#include "macos/activation.h"
#endif

#include <QCoreApplication>
#include <QSystemTrayIcon>

namespace zelvo {

QtWindowManager::QtWindowManager(MainWindow& window) : window_(&window)
{
    connect(&window, &MainWindow::closeRequested, this, &WindowManager::closeRequested);
}

QCoro::Task<void> QtWindowManager::untilShowable()
{
    // A Qt window can be shaped and shown as soon as it exists.
    co_return;
}

void QtWindowManager::setContent(QWidget* content) { window_->setContent(content); }

void QtWindowManager::useNormalTitleBar()
{
    window_->setWindowFlag(Qt::FramelessWindowHint, false);
    window_->setWindowFlag(Qt::WindowTitleHint, true);
    window_->setWindowFlag(Qt::WindowSystemMenuHint, true);
    window_->setWindowFlag(Qt::WindowMinMaxButtonsHint, true);
    window_->setWindowFlag(Qt::WindowCloseButtonHint, true);
}

bool QtWindowManager::isFullScreen() const { return window_->isFullScreen(); }
void QtWindowManager::leaveFullScreen() { window_->setWindowState(window_->windowState() & ~Qt::WindowFullScreen); }
bool QtWindowManager::isMaximized() const { return window_->isMaximized(); }
void QtWindowManager::unmaximize() { window_->setWindowState(window_->windowState() & ~Qt::WindowMaximized); }
bool QtWindowManager::isMinimized() const { return window_->isMinimized(); }
void QtWindowManager::restore() { window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized); }
void QtWindowManager::setSize(QSize size) { window_->resize(size); }
void QtWindowManager::setPosition(QPoint topLeft) { window_->move(topLeft); }

void QtWindowManager::setSkipTaskbar(bool skip)
{
#ifdef Q_OS_MACOS
    setDockIconHidden(skip);
#else
    // Window managers leave utility windows out of task bars and switchers. Without a tray the task
    // bar is the only way back to the window, so it stays there.
    window_->setWindowFlag(Qt::Tool, skip && QSystemTrayIcon::isSystemTrayAvailable());
#endif
}

void QtWindowManager::setTitle(const QString& title) { window_->setWindowTitle(title); }
void QtWindowManager::setPreventClose(bool prevent) { window_->setPreventClose(prevent); }
bool QtWindowManager::isPreventClose() const { return window_->preventClose(); }

void QtWindowManager::show()
{
    if (window_->isMinimized())
        restore();
    window_->show();
    window_->raise();
#ifdef Q_OS_MACOS
    activateApplication();
#endif
    window_->activateWindow();
}

void QtWindowManager::focus()
{
    window_->activateWindow();
    window_->setFocus(Qt::ActiveWindowFocusReason);
}

void QtWindowManager::hide()
{
#ifndef Q_OS_MACOS
    // Desktops without a tray (GNOME without an extension) could never show a hidden window again.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        window_->showMinimized();
        return;
    }
#endif
    window_->hide();
}

// The host owns the window and destroys it once the event loop has ended.
void QtWindowManager::destroy()
{
    if (window_) {
        window_->setPreventClose(false);
        window_->close();
    }
    QCoreApplication::quit();
}

} // namespace zelvo
