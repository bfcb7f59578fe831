/*
 * Paints one right-aligned line by hand and shortens it with an ellipsis to whatever width the
 * layout grants.
 */
#include "gui/ui/elided_label.h"

#include <QPainter>

namespace zelvo {

ElidedLabel::ElidedLabel(QWidget* parent) : QWidget(parent)
{
    // Ignored makes the layout disregard the hinted width, so a long text can be squeezed instead
    // of pushing its neighbours aside.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setText(const QString& text)
{
    text_ = text;
    setToolTip(text);
    updateGeometry();
    update();
}

void ElidedLabel::setColor(const QColor& color)
{
    color_ = color;
    update();
}

QSize ElidedLabel::sizeHint() const
{
    return {fontMetrics().horizontalAdvance(text_), fontMetrics().height()};
}

QSize ElidedLabel::minimumSizeHint() const { return {0, fontMetrics().height()}; }

void ElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Until setColor gives a valid color, the palette's text color is used.
    painter.setPen(color_.isValid() ? color_ : palette().color(QPalette::WindowText));
    const QString shown = fontMetrics().elidedText(text_, Qt::ElideRight, width());
    painter.drawText(rect(), Qt::AlignRight | Qt::AlignVCenter, shown);
}

} // namespace zelvo
