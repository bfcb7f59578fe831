#pragma once

#include <QLoggingCategory>

namespace matrix::crypto {

// Events worth a trace (refused keys, undecryptable messages); never key material.
Q_DECLARE_LOGGING_CATEGORY(cryptoLog)

} // namespace matrix::crypto
