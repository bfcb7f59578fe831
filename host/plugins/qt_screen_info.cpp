/*
 * Reads the screens and the pointer afresh from Qt on each call and puts the primary screen first
 * in the list.
 */
#include "plugins/qt_screen_info.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

namespace zelvo {

QList<ScreenGeometry> QtScreenInfo::screens() const
{
    QList<ScreenGeometry> result;
    const QScreen* primary = QGuiApplication::primaryScreen();
    for (const QScreen* screen : QGuiApplication::screens()) {
        const ScreenGeometry geometry{screen->geometry(), screen->availableGeometry()};
        // With B as primary, Qt's order A, B, C becomes B, A, C.
        if (screen == primary)
            result.prepend(geometry);
        else
            result.append(geometry);
    }
    return result;
}

QPoint QtScreenInfo::cursorPosition() const { return QCursor::pos(); }

} // namespace zelvo
