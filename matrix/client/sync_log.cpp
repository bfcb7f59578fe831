/*
 * Defines the "matrix.sync" logging category used to trace skipped sync parts.
 */
#include "matrix/client/sync_log.h"

namespace matrix::detail {

Q_LOGGING_CATEGORY(syncLog, "matrix.sync")

} // namespace matrix::detail
