#include "core/backends/agent_stream_formats.h"

#include "core/backends/agent_steps.h"

#include <nlohmann/json.hpp>

namespace zelvo {
namespace {

using nlohmann::json;

const json& member(const json& object, const char* key)
{
    static const json none;
    if (!object.is_object())
        return none;
    const auto found = object.find(key);
    return found == object.end() ? none : *found;
}

// {"type":"assistant","message":{"content":[{"type":"tool_use","name":…,"input":{…}}, …]}} for each
// turn, {"type":"result","subtype":…,"result":…,"is_error":…} at the end. The result is what "-p" alone prints,
// an error's text included.
AgentStreamEvent claudeEvent(const json& event, const QString& workingDir)
{
    AgentStreamEvent read;
    const QString type = stringAt(event, "type");
    if (type == QLatin1String("assistant")) {
        const json& content = member(member(event, "message"), "content");
        if (!content.is_array())
            return read;
        for (const json& block : content) {
            if (stringAt(block, "type") == QLatin1String("tool_use"))
                read.steps << toolStep(stringAt(block, "name"), member(block, "input"), workingDir);
        }
    } else if (type == QLatin1String("result")) {
        read.answer = stringAt(event, "result");
        read.ended = true;
        // Some errors (too many turns, a budget spent) come without a result text, only their kind.
        if (member(event, "is_error") == true && read.answer->isEmpty())
            read.failure = stringAt(event, "subtype");
    }
    return read;
}

// {"type":"item.started"|"item.completed","item":{"id":…,"type":…}} for each piece of work,
// {"type":"turn.completed"} at the end, {"type":"turn.failed","error":{"message":…}} or
// {"type":"error","message":…} on failure. Without --json Codex prints its last agent message.
AgentStreamEvent codexEvent(const json& event, const QString& workingDir)
{
    AgentStreamEvent read;
    const QString type = stringAt(event, "type");
    const json& item = member(event, "item");
    const QString itemType = stringAt(item, "type");
    if (type == QLatin1String("turn.completed")) {
        read.ended = true;
    } else if (type == QLatin1String("turn.failed")) {
        read.failure = stringAt(member(event, "error"), "message");
    } else if (type == QLatin1String("error")) {
        read.failure = stringAt(event, "message");
    } else if (type == QLatin1String("item.completed") && itemType == QLatin1String("agent_message")) {
        read.answer = stringAt(item, "text");
    } else if (type == QLatin1String("item.started") && itemType == QLatin1String("command_execution")) {
        read.steps << subjectStep(QStringLiteral("führt aus: "), stringAt(item, "command"));
    } else if (type == QLatin1String("item.started") && itemType == QLatin1String("mcp_tool_call")) {
        read.steps << stepText(QStringLiteral("nutzt ") + stringAt(item, "tool"));
    } else if (type == QLatin1String("item.completed") && itemType == QLatin1String("web_search")) {
        read.steps << subjectStep(QStringLiteral("sucht im Web: "), stringAt(item, "query"));
    } else if (type == QLatin1String("item.completed") && itemType == QLatin1String("file_change")) {
        // A patch is reported once it is applied, all its files in one event.
        const json& changes = member(item, "changes");
        if (changes.is_array()) {
            for (const json& change : changes)
                read.steps << subjectStep(QStringLiteral("bearbeitet "), stringAt(change, "path"), workingDir);
        }
    }
    return read;
}

// {"type":"message","role":"assistant","content":…,"delta":true} for each piece of the answer, in
// order, {"type":"tool_use","tool_name":…,"parameters":{…}} for each tool call, {"type":"result",
// "status":"success"|"error","error":{"message":…}} at the end. Without it Gemini prints the pieces
// one after the other.
AgentStreamEvent geminiEvent(const json& event, const QString& workingDir)
{
    AgentStreamEvent read;
    const QString type = stringAt(event, "type");
    if (type == QLatin1String("message") && stringAt(event, "role") == QLatin1String("assistant")) {
        read.answerPart = stringAt(event, "content");
    } else if (type == QLatin1String("tool_use")) {
        read.steps << toolStep(stringAt(event, "tool_name"), member(event, "parameters"), workingDir);
    } else if (type == QLatin1String("error")) {
        read.failure = stringAt(event, "message");
    } else if (type == QLatin1String("result")) {
        if (stringAt(event, "status") == QLatin1String("success"))
            read.ended = true;
        else
            read.failure = stringAt(member(event, "error"), "message");
    }
    return read;
}

} // namespace

AgentStreamEvent readAgentEvent(AgentStreamFormat format, const nlohmann::json& event, const QString& workingDir)
{
    switch (format) {
    case AgentStreamFormat::claude:
        return claudeEvent(event, workingDir);
    case AgentStreamFormat::codex:
        return codexEvent(event, workingDir);
    case AgentStreamFormat::gemini:
        return geminiEvent(event, workingDir);
    }
    return {};
}

} // namespace zelvo
