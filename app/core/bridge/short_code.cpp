/*
 * Maps backend kinds to codes many-to-one: claudeCli and anthropicApi both give CL, so a code does
 * not always identify one kind.
 */
#include "core/bridge/short_code.h"

namespace zelvo {

QString shortCode(BackendKind kind)
{
    switch (kind) {
    case BackendKind::claudeCli:
    case BackendKind::anthropicApi:
        return QStringLiteral("CL");
    case BackendKind::codexCli:
    case BackendKind::openAi:
        return QStringLiteral("CG");
    case BackendKind::geminiCli:
    case BackendKind::gemini:
        return QStringLiteral("GE");
    case BackendKind::ollama:
        return QStringLiteral("OL");
    }
    // Reached only by a value outside the cases above.
    return QStringLiteral("CL");
}

} // namespace zelvo
