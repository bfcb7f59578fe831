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

    // Before the settings load. A Qt window exists as soon as the host created it, so the Qt host
    // has nothing to do here; a host that builds its window later does it here.
    virtual void initialise() = 0;
    // Resumes once the window can be shaped and shown.
    virtual QCoro::Task<void> untilShowable() = 0;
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
