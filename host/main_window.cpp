#include "main_window.h"

#include <QCloseEvent>
#include <QVBoxLayout>

namespace zelvo {

MainWindow::MainWindow(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The frame the window has until the program shapes it.
    resize(460, 720);
}

void MainWindow::setContent(QWidget* content)
{
    delete content_;
    content_ = content;
    if (content_)
        layout()->addWidget(content_);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (preventClose_) {
        event->ignore();
        Q_EMIT closeRequested();
        return;
    }
    event->accept();
}

} // namespace zelvo
