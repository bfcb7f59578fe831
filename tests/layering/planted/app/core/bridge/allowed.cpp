// Allowed: each floor may use the ones below it.
#include "common/errors.h"
#include "matrix/client.h"
#include "base/bounded_json.h"
