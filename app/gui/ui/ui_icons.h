#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace zelvo::icons {

// Small line icons drawn at run time, so the window looks the same with any icon theme.
QPixmap info(const QColor& color, int size = 18);
QPixmap check(const QColor& color, int size = 18);
QPixmap error(const QColor& color, int size = 18);
QIcon refresh(const QColor& color);
QIcon logIn(const QColor& color);

} // namespace zelvo::icons
