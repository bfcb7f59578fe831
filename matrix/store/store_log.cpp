/*
 * Defines the category that logging rules address as matrix.store.
 */
#include "matrix/store/store_log.h"

namespace matrix {

Q_LOGGING_CATEGORY(storeLog, "matrix.store")

} // namespace matrix
