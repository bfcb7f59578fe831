#pragma once

#include <QLoggingCategory>

namespace matrix::detail {

// Parts of sync responses that were skipped; ids and reasons only, never content.
Q_DECLARE_LOGGING_CATEGORY(syncLog)

} // namespace matrix::detail
