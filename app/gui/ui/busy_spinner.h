#pragma once

#include <QTimer>
#include <QWidget>

namespace zelvo {

// A small rotating arc that says "working" where a label would otherwise stand.
class BusySpinner : public QWidget {
    Q_OBJECT
public:
    explicit BusySpinner(const QColor& color, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {18, 18}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QColor color_;
    QTimer timer_;
    int angle_ = 0;
};

} // namespace zelvo
