#include "core/platform/osascript.h"

namespace zelvo {

QCoro::Task<ProcessResult> runOsascript(QString script)
{
    ProcessSpec spec{QStringLiteral("osascript"), QStringList{QStringLiteral("-e"), script}, {}};
    const std::optional<ProcessResult> result = co_await runProcess(std::move(spec));
    // Without a time limit the run always ends with a result.
    co_return *result;
}

namespace detail {

QString appleScriptEscaped(QString text)
{
    text.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    text.replace(QLatin1Char('"'), QLatin1String("\\\""));
    return text;
}

} // namespace detail
} // namespace zelvo
