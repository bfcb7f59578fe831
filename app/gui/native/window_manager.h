#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPoint>
#include <QSize>
#include <QString>

class QWidget;

namespace zelvo {

// The program's one top-level window, supplied by the native host.
class WindowManager : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual void ensureInitialized() = 0;
    virtual QCoro::Task<void> waitUntilReadyToShow() = 0;
    // Installs what the window shows; the window takes ownership.
    virtual void setContent(QWidget* content) = 0;

    virtual void useNormalTitleBar() = 0;
    virtual bool isFullScreen() const = 0;
    virtual void leaveFullScreen() = 0;
    virtual bool isMaximized() const = 0;
    virtual void unmaximize() = 0;
    virtual bool isMinimized() const = 0;
    virtual void restore() = 0;
    virtual void setSize(QSize size) = 0;
    virtual void setPosition(QPoint topLeft) = 0;
    // Leaves the program out of the task bar, Dock and application switcher.
    virtual void setSkipTaskbar(bool skip) = 0;
    virtual void setTitle(const QString& title) = 0;

    // With prevent-close on, the close button only reports closeRequested.
    virtual void setPreventClose(bool prevent) = 0;
    virtual bool isPreventClose() const = 0;
    // Restores a minimised window first and makes it the active window.
    virtual void show() = 0;
    virtual void focus() = 0;
    virtual void hide() = 0;
    // Closes the window for good, which ends the application.
    virtual void destroy() = 0;

Q_SIGNALS:
    void closeRequested();
};

} // namespace zelvo
