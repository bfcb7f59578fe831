#pragma once

#include "gui/native/screen_info.h"

#include <QPoint>
#include <QSize>

namespace zelvo {

// Top-left corner that centres a window of `size` in the visible area of the screen under
// `cursor` (the first screen when none holds it; the whole frame where no visible area is known).
QPoint centredPosition(QSize size, const QList<ScreenGeometry>& screens, QPoint cursor);

} // namespace zelvo
