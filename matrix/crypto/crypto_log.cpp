/*
 * Defines the "matrix.crypto" logging category, which records refused device keys.
 */
#include "matrix/crypto/crypto_log.h"

namespace matrix::crypto {

Q_LOGGING_CATEGORY(cryptoLog, "matrix.crypto")

} // namespace matrix::crypto
