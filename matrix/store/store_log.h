#pragma once

#include <QLoggingCategory>

namespace matrix {

// Rows the store could not read and dropped; ids only, never a sealed value.
Q_DECLARE_LOGGING_CATEGORY(storeLog)

} // namespace matrix
