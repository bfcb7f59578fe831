#pragma once

#include <QWidget>

namespace zelvo {

// The program's one top-level window. The program decides what a click on its close button
// does: with prevent-close on, the click is only reported.
class MainWindow : public QWidget {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);

    void setPreventClose(bool prevent) { preventClose_ = prevent; }
    bool preventClose() const { return preventClose_; }
    // Replaces what the window shows; the window takes ownership.
    void setContent(QWidget* content);

Q_SIGNALS:
    void closeRequested();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool preventClose_ = false;
    QWidget* content_ = nullptr;
};

} // namespace zelvo
