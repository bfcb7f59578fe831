// Planted: the Matrix client reaches into the program.
#include "core/bridge/bridge_service.h"
