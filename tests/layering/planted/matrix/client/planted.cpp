// Planted: the client reaches into the encryption built on it.
#include "matrix/crypto/machine.h"
