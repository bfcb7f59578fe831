#pragma once

#include <nlohmann/json_fwd.hpp>

#include <QString>
#include <QStringList>

#include <optional>

namespace zelvo {

// The JSON-lines formats the agents print their work in: Claude Code's "stream-json" (with
// --verbose), Codex's "exec --json", Gemini CLI's "stream-json".
enum class AgentStreamFormat { claude, codex, gemini };

// What one event of an agent's stream tells.
struct AgentStreamEvent {
    QStringList steps;               // tool calls, file edits, commands, as step texts
    std::optional<QString> answer;   // takes the place of the answer so far
    QString answerPart;              // is added to the answer so far
    std::optional<QString> failure;  // the agent's own words on why the run failed
    bool ended = false;              // the agent's closing event: a stream without one is cut short
};

// One event (a JSON object) of `format`; paths inside `workingDir` are shown relative to it. Events
// of no interest, and those of kinds unknown here, tell nothing.
AgentStreamEvent readAgentEvent(AgentStreamFormat format, const nlohmann::json& event, const QString& workingDir);

} // namespace zelvo
