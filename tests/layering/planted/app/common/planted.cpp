// Planted: common reaches up into the core.
#include "core/settings/bridge_settings.h"
