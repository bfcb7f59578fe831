/*
 * Cuts output that arrives in arbitrary pieces into lines, parses each as one JSON object and
 * folds what readAgentEvent() returns into steps, answer and failure. An unfinished line waits in
 * pending_ until a later piece or finish() completes it.
 */
#include "core/backends/agent_stream.h"

#include "base/bounded_json.h"

namespace zelvo {

AgentStream::AgentStream(AgentStreamFormat format, QString workingDir, std::function<void(const QString&)> onStep)
    : format_(format), workingDir_(std::move(workingDir)), onStep_(std::move(onStep))
{
}

void AgentStream::read(const QByteArray& piece)
{
    qsizetype from = 0;
    while (!malformed_ && from < piece.size()) {
        const qsizetype newline = piece.indexOf('\n', from);
        const qsizetype end = newline < 0 ? piece.size() : newline;
        // Tested before appending, so pending_ never grows beyond lineLimit; a line of exactly
        // that many bytes still passes.
        if (pending_.size() + (end - from) > lineLimit) {
            malformed_ = true;
            pending_.clear();
            return;
        }
        pending_.append(piece.constData() + from, end - from);
        if (newline < 0)
            return;
        readLine_(std::exchange(pending_, {}));
        from = newline + 1;
    }
}

void AgentStream::finish()
{
    if (!malformed_ && !pending_.isEmpty())
        readLine_(std::exchange(pending_, {}));
}

void AgentStream::readLine_(const QByteArray& line)
{
    const QByteArray text = line.trimmed();
    if (text.isEmpty())
        return;
    const nlohmann::json event = base::parseJson(std::string_view(text.constData(), size_t(text.size())));
    if (!event.is_object()) {  // a discarded value too: no JSON, or too deep
        malformed_ = true;
        return;
    }
    const AgentStreamEvent read = readAgentEvent(format_, event, workingDir_);
    for (const QString& step : read.steps) {
        if (!step.isEmpty())
            onStep_(step);
    }
    // Replacing comes before appending, so an event with both leaves the new answer followed by
    // its part.
    if (read.answer)
        answer_ = *read.answer;
    answer_ += read.answerPart;
    // An empty text must not wipe out an earlier reason.
    if (read.failure && !read.failure->isEmpty())
        failure_ = *read.failure;
    ended_ = ended_ || read.ended;
}

} // namespace zelvo
