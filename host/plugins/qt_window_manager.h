/*
 * Declares the adapter through which code that knows only the WindowManager interface drives the
 * host's one MainWindow. The window is given at construction and kept by a guarded pointer that
 * does not own it.
 */
#pragma once

#include "gui/native/window_manager.h"

#include <QPointer>

namespace zelvo {

class MainWindow;

// The window manager over the host's main window.
class QtWindowManager : public WindowManager {
    Q_OBJECT
public:
    explicit QtWindowManager(MainWindow& window);

    // Nothing to prepare: the window already exists when the constructor receives it.
    void initialise() override {}
    QCoro::Task<void> untilShowable() override;
    void setContent(QWidget* content) override;

    void useNormalTitleBar() override;
    bool isFullScreen() const override;
    void leaveFullScreen() override;
    bool isMaximized() const override;
    void unmaximize() override;
    bool isMinimized() const override;
    void restore() override;
    void setSize(QSize size) override;
    void setPosition(QPoint topLeft) override;
    void setSkipTaskbar(bool skip) override;
    void setTitle(const QString& title) override;

    void setPreventClose(bool prevent) override;
    bool isPreventClose() const override;
    void show() override;
    void focus() override;
    void hide() override;
    void destroy() override;

private:
    // Turns null by itself once the window is destroyed, so test it before each use, also after a
    // wait.
    QPointer<MainWindow> window_;
};

} // namespace zelvo
