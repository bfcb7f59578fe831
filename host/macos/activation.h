#pragma once

namespace zelvo {

// The program lives in the menu bar: no Dock icon, no entry in the application switcher.
void setDockIconHidden(bool hidden);
// Brings the program to the front, which an accessory program must ask for itself.
void activateApplication();

} // namespace zelvo
