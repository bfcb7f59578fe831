#pragma once

#include <QList>
#include <QPoint>
#include <QRect>

#include <optional>

namespace zelvo {

// One screen in global coordinates.
struct ScreenGeometry {
    QRect frame;
    std::optional<QRect> visibleFrame; // without menu bar, Dock or panels, where the system tells
};

// What the window needs to know about the screens: supplied by the native host.
class ScreenInfo {
public:
    virtual ~ScreenInfo() = default;
    // The primary screen first.
    virtual QList<ScreenGeometry> screens() const = 0;
    virtual QPoint cursorPosition() const = 0;
};

} // namespace zelvo
