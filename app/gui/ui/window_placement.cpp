/*
 * Works out a centred window corner by plain arithmetic on the screens it is given; without any
 * screen the result is (0, 0).
 */
#include "gui/ui/window_placement.h"

namespace zelvo {

QPoint centredPosition(QSize size, const QList<ScreenGeometry>& screens, QPoint cursor)
{
    if (screens.isEmpty())
        return {};
    const ScreenGeometry* chosen = &screens.first();
    for (const ScreenGeometry& screen : screens) {
        if (screen.frame.contains(cursor)) {
            chosen = &screen;
            break;
        }
    }
    const QRect area = chosen->visibleFrame.value_or(chosen->frame);
    // A width of 400 in an area 1000 wide starting at x 100 gives x = 100 + 300 = 400.
    return {area.x() + (area.width() - size.width()) / 2, area.y() + (area.height() - size.height()) / 2};
}

} // namespace zelvo
