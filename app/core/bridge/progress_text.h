#pragma once

#include "core/bridge/progress_pace.h"

#include <QString>

#include <chrono>

namespace zelvo::detail {

// What a run's progress message says, in German.

// „42 s“, „1 min 12 s“, „3 min“: whole seconds, rounded.
QString germanDuration(std::chrono::milliseconds elapsed);
// While the run works: „⏳ Arbeitet seit 42 s — Schritt 5: bearbeitet src/main.cpp“ once steps were
// reported (the step cut to one short line), before that by `kind`.
QString workingText(ProgressKind kind, std::chrono::milliseconds elapsed, int steps, const QString& lastStep);
// The outcome, the message's last form.
QString finishedText(std::chrono::milliseconds elapsed, int steps);
QString failedText(std::chrono::milliseconds elapsed);
QString stoppedText(std::chrono::milliseconds elapsed);

} // namespace zelvo::detail
