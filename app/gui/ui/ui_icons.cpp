/*
 * Paints the window's icons with QPainter in coordinates of a 24×24 canvas. Everything passes
 * through draw, which sets up the pixmap and the scaling and then calls the icon's own painting
 * function. The round icons go through badge first, which lays down the disc and leaves a white
 * pen for the glyph; the line icons set their own pen in the colour they are given.
 */
#include "gui/ui/ui_icons.h"

#include <QPainter>
#include <QPainterPath>

#include <functional>

namespace zelvo::icons {
namespace {

// Draws on a 24×24 canvas, rendered at twice the size for sharp edges on dense screens.
QPixmap draw(int size, const std::function<void(QPainter&)>& paint)
{
    // For size 18 the pixmap has 36×36 real pixels. With a device pixel ratio of 2 the painter
    // sees 18 units, and the scale of 18 / 24 = 0.75 fits the canvas of 24 into them. The ratio
    // has to be set before the painter is opened.
    QPixmap pixmap(size * 2, size * 2);
    pixmap.fill(Qt::transparent);
    pixmap.setDevicePixelRatio(2);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 24.0, size / 24.0);
    paint(painter);
    return pixmap;
}

// The round cap matters beyond looks: drawPoint then leaves a round dot as wide as the pen, which
// the dots in info and error rely on.
QPen stroke(const QColor& color, qreal width = 2.2)
{
    return QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// A filled disc with a white glyph on it.
QPixmap badge(const QColor& color, int size, const std::function<void(QPainter&)>& glyph)
{
    return draw(size, [&](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QRectF(1, 1, 22, 22));
        p.setPen(stroke(Qt::white, 2.6));
        glyph(p);
    });
}

} // namespace

QPixmap info(const QColor& color, int size)
{
    return badge(color, size, [](QPainter& p) {
        p.drawLine(QPointF(12, 11), QPointF(12, 17.5));
        p.drawPoint(QPointF(12, 7));
    });
}

QPixmap check(const QColor& color, int size)
{
    return badge(color, size, [](QPainter& p) {
        p.drawPolyline(QPolygonF({QPointF(7, 12.5), QPointF(10.5, 16), QPointF(17, 8.5)}));
    });
}

QPixmap error(const QColor& color, int size)
{
    return badge(color, size, [](QPainter& p) {
        p.drawLine(QPointF(12, 6.5), QPointF(12, 13.5));
        p.drawPoint(QPointF(12, 17.5));
    });
}

QIcon refresh(const QColor& color)
{
    return QIcon(draw(18, [&](QPainter& p) {
        p.setPen(stroke(color));
        // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock.
        // The arc starts at 60° and runs 280° to 340°, leaving a gap of 80° on the right.
        p.drawArc(QRectF(4, 4, 16, 16), 60 * 16, 280 * 16);
        QPainterPath head;
        // The corner of the arrow head lies near the arc's start, which is at about (16, 5).
        head.moveTo(16.5, 2.5);
        head.lineTo(16.5, 7.5);
        head.lineTo(11.5, 7.5);
        p.drawPath(head);
    }));
}

QIcon logIn(const QColor& color)
{
    return QIcon(draw(18, [&](QPainter& p) {
        p.setPen(stroke(color));
        p.drawPolyline(QPolygonF({QPointF(14, 3.5), QPointF(19.5, 3.5), QPointF(19.5, 20.5), QPointF(14, 20.5)}));
        p.drawLine(QPointF(3.5, 12), QPointF(14, 12));
        p.drawPolyline(QPolygonF({QPointF(10, 8), QPointF(14, 12), QPointF(10, 16)}));
    }));
}

} // namespace zelvo::icons
