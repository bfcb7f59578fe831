#pragma once

#include "core/settings/bridge_settings.h"

#include <string>
#include <vector>

namespace zelvo::test {

// All 18 fields of a settings record as "name=value" lines, so a failed comparison names the
// field that differs. Absent optional texts read <absent>, distinct from "".
inline std::vector<std::string> settingsFields(const BridgeSettings& s)
{
    const auto text = [](const QString& value) { return '"' + value.toStdString() + '"'; };
    const auto optional = [&](const std::optional<QString>& value) {
        return value ? text(*value) : std::string("<absent>");
    };
    const auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    return {
        "homeserverUrl=" + text(s.homeserverUrl),
        "parentUserId=" + optional(s.parentUserId),
        "aiUserId=" + optional(s.aiUserId),
        "aiAccessToken=" + optional(s.aiAccessToken),
        "backend=" + BackendKindLabel::id(s.backend).toStdString(),
        "anthropicKey=" + optional(s.anthropicKey),
        "openAiKey=" + optional(s.openAiKey),
        "geminiKey=" + optional(s.geminiKey),
        "model=" + text(s.model),
        "workingDir=" + text(s.workingDir),
        "ollamaUrl=" + text(s.ollamaUrl),
        "continueSession=" + flag(s.continueSession),
        "permWeb=" + flag(s.permWeb),
        "permDocker=" + flag(s.permDocker),
        "permSmartHome=" + flag(s.permSmartHome),
        "permFiles=" + flag(s.permFiles),
        "fullAccess=" + flag(s.fullAccess),
        "autostartBridge=" + flag(s.autostartBridge),
    };
}

// A record with every field set to a non-default value, secrets included.
inline void fillAllFields(BridgeSettings& s)
{
    s.parentUserId = QStringLiteral("@anna:zelvo.de");
    s.aiUserId = QStringLiteral("@anna-ai:zelvo.de");
    s.aiAccessToken = QStringLiteral("syt_token_4711");
    s.backend = BackendKind::geminiCli;
    s.anthropicKey = QStringLiteral("sk-ant-secret");
    s.openAiKey = QStringLiteral("sk-openai-secret");
    s.geminiKey = QStringLiteral("gemini-secret");
    s.model = QStringLiteral("gemini-2.5-pro");
    s.workingDir = QStringLiteral("/Users/anna/Projekte/Übung „eins“");
    s.ollamaUrl = QStringLiteral("http://192.168.1.20:11434");
    s.continueSession = false;
    s.permWeb = true;
    s.permDocker = true;
    s.permSmartHome = true;
    s.permFiles = true;
    s.fullAccess = true;
    s.autostartBridge = true;
}

} // namespace zelvo::test
