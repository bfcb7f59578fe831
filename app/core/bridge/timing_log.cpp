/*
 * Writes monotonic time stamps to a logging category of their own.
 */
#include "core/bridge/timing_log.h"

#include <chrono>

namespace zelvo::detail {

// The warning threshold keeps info lines off until a logging rule enables them.
Q_LOGGING_CATEGORY(timingLog, "zelvo.timing", QtWarningMsg)

void timingMark(const char* what, const QString& detail)
{
    if (!timingEnabled())
        return;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const qint64 nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    qCInfo(timingLog).noquote() << nanoseconds << what << detail;
}

} // namespace zelvo::detail
