// Planted: the core reaches up into the window.
#include "gui/ui/settings_window.h"
