#pragma once

#include <QLoggingCategory>
#include <QString>

namespace zelvo::detail {

// Time stamps of one message's path through the bridge, for the end-to-end benchmark. Off unless
// QT_LOGGING_RULES enables "zelvo.timing.info"; each line is "<CLOCK_MONOTONIC ns> <what> <detail>".
Q_DECLARE_LOGGING_CATEGORY(timingLog)

inline bool timingEnabled() { return timingLog().isInfoEnabled(); }

void timingMark(const char* what, const QString& detail);

} // namespace zelvo::detail
