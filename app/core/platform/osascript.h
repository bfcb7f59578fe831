#pragma once

#include "core/platform/child_process.h"

#include <QCoroTask>
#include <QString>

namespace zelvo {

// Runs one AppleScript text with "osascript -e" (looked up on PATH, no shell) and waits for it.
// Throws ProcessStartError when osascript cannot be started.
QCoro::Task<ProcessResult> runOsascript(QString script);

namespace detail {

// `text` as the inside of an AppleScript string literal: backslashes and double quotes escaped.
QString appleScriptEscaped(QString text);

} // namespace detail
} // namespace zelvo
