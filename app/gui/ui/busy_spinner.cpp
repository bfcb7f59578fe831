/*
 * Draws a three-quarter circle that a timer turns clockwise, 30 degrees every 60 ms, so one turn
 * takes 12 ticks or about 0.72 s; the timer runs only while the widget is shown.
 */
#include "gui/ui/busy_spinner.h"

#include <QPainter>

namespace zelvo {

BusySpinner::BusySpinner(const QColor& color, QWidget* parent) : QWidget(parent), color_(color)
{
    setFixedSize(sizeHint());
    setAttribute(Qt::WA_TransparentForMouseEvents);
    timer_.setInterval(60);
    connect(&timer_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 30) % 360;
        update();
    });
}

void BusySpinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color_, 2.2, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    // The inset exceeds half the pen's width (1.1), so the stroke is not clipped at the widget's
    // edge.
    const QRectF box = QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5);
    // Qt counts angles in 1/16 degree, counter-clockwise.
    painter.drawArc(box, -angle_ * 16, 270 * 16);
}

void BusySpinner::showEvent(QShowEvent*) { timer_.start(); }

void BusySpinner::hideEvent(QHideEvent*) { timer_.stop(); }

} // namespace zelvo
