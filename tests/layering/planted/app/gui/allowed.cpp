// Allowed: the window uses the core.
#include "core/bridge/bridge_service.h"
