/*
 * Writes diagnostic lines to stderr and copies each to the newest live capture. Captures nest
 * through previous_, so they must be destroyed in reverse order of creation; an outer one gets no
 * lines while an inner one lives.
 */
#include "common/diagnostics.h"

#include <cstdio>

namespace zelvo {
namespace {
DiagnosticCapture* activeCapture = nullptr;
}

void diagnostic(const QString& line)
{
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fputc('\n', stderr);
    // Flushed at once, so the line is not lost if the program dies next.
    std::fflush(stderr);
    if (activeCapture)
        activeCapture->lines_.append(line);
}

DiagnosticCapture::DiagnosticCapture() : previous_(activeCapture) { activeCapture = this; }

DiagnosticCapture::~DiagnosticCapture() { activeCapture = previous_; }

QStringList DiagnosticCapture::linesStartingWith(const QString& prefix) const
{
    QStringList result;
    for (const QString& line : lines_)
        if (line.startsWith(prefix))
            result.append(line);
    return result;
}

} // namespace zelvo
