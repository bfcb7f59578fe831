#pragma once

#include "gui/native/screen_info.h"

namespace zelvo {

// Screens and the mouse pointer as Qt sees them.
class QtScreenInfo : public ScreenInfo {
public:
    QList<ScreenGeometry> screens() const override;
    QPoint cursorPosition() const override;
};

} // namespace zelvo
