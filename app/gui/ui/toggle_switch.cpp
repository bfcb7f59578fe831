/*
 * Paints a checkable button as a switch; clicks, keys and the checked state come from
 * QAbstractButton, and only the drawing and the fixed size are added here.
 */
#include "gui/ui/toggle_switch.h"

#include "gui/ui/theme.h"

#include <QPainter>

namespace zelvo {

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent)
{
    setCheckable(true);
    setFixedSize(sizeHint());
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

void ToggleSwitch::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        painter.setOpacity(0.45);

    // One pixel of room on each side keeps the 1.5 wide focus outline from being cut off at the
    // widget's edge.
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    const qreal radius = track.height() / 2;
    painter.setPen(hasFocus() ? QPen(theme::primary.darker(130), 1.5) : Qt::NoPen);
    painter.setBrush(isChecked() ? theme::primary : QColor(0xB4, 0xBD, 0xC6));
    painter.drawRoundedRect(track, radius, radius);

    // At 40×22 the track is 38×20 and the knob 16 wide, two pixels from the track's edge: x is 3
    // when off and 39 - 2 - 16 = 21 when on.
    const qreal knob = track.height() - 4;
    const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}

} // namespace zelvo
