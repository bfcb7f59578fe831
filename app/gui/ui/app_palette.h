#pragma once

namespace zelvo {

// One light theme for the whole program (menus and dialogs included), derived from the seed
// colour, whatever the desktop prefers; there is no dark theme.
void applyLightPalette();

} // namespace zelvo
