#include "core/bridge/progress_text.h"

#include "core/bridge/owner_notices.h"

namespace zelvo::detail {
namespace {

// An agent's step is of its own making (a file name, a command): enough to recognise it, and the
// message stays small whatever the agent reports.
constexpr qsizetype maxStepLength = 120;

} // namespace

QString germanDuration(std::chrono::milliseconds elapsed)
{
    // Rounded: a timer due at 5 s may read 4 999 ms.
    const qint64 seconds = std::max<qint64>(0, (elapsed.count() + 500) / 1000);
    if (seconds < 60)
        return QString::number(seconds) + QStringLiteral(" s");
    const QString minutes = QString::number(seconds / 60) + QStringLiteral(" min");
    return seconds % 60 == 0 ? minutes : minutes + QLatin1Char(' ') + QString::number(seconds % 60) + QStringLiteral(" s");
}

QString workingText(ProgressKind kind, std::chrono::milliseconds elapsed, int steps, const QString& lastStep)
{
    const QString since = germanDuration(elapsed);
    if (steps > 0) {
        const QString step = oneShortLine(lastStep, maxStepLength);
        return QStringLiteral("⏳ Arbeitet seit ") + since + QStringLiteral(" — Schritt ") + QString::number(steps)
             + (step.isEmpty() ? QString() : QStringLiteral(": ") + step);
    }
    if (kind == ProgressKind::request)
        return QStringLiteral("⏳ Wartet seit ") + since + QStringLiteral(" auf die Antwort");
    return QStringLiteral("⏳ Arbeitet seit ") + since;
}

QString finishedText(std::chrono::milliseconds elapsed, int steps)
{
    const QString done = QStringLiteral("✅ Fertig nach ") + germanDuration(elapsed);
    if (steps <= 0)
        return done;
    return done + QStringLiteral(", ") + QString::number(steps)
         + (steps == 1 ? QStringLiteral(" Schritt") : QStringLiteral(" Schritte"));
}

QString failedText(std::chrono::milliseconds elapsed)
{
    return QStringLiteral("❌ Fehlgeschlagen nach ") + germanDuration(elapsed);
}

QString stoppedText(std::chrono::milliseconds elapsed)
{
    return QStringLiteral("⏹️ Abgebrochen nach ") + germanDuration(elapsed);
}

} // namespace zelvo::detail
