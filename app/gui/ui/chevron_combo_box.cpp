/*
 * Lets the base class paint the whole box first, then strokes a three-point chevron over it, paler
 * when the box is disabled.
 */
#include "gui/ui/chevron_combo_box.h"

#include "gui/ui/theme.h"

#include <QPainter>

namespace zelvo {

void ChevronComboBox::paintEvent(QPaintEvent* event)
{
    QComboBox::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(isEnabled() ? theme::secondaryText : theme::secondaryText.lighter(150), 1.6, Qt::SolidLine,
                        Qt::RoundCap, Qt::RoundJoin));
    // Measured from the right edge: in a box 100 wide and 36 high the centre is (84, 18) and the
    // chevron's tip (84, 20).
    const QPointF centre(width() - 16, height() / 2.0);
    painter.drawPolyline(QPolygonF({centre + QPointF(-4, -2), centre + QPointF(0, 2), centre + QPointF(4, -2)}));
}

} // namespace zelvo
