// Planted: base/ reaches up into the Matrix client.
#include "matrix/event.h"
