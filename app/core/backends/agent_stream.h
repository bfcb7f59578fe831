#pragma once

#include "core/backends/agent_stream_formats.h"

#include <QByteArray>
#include <QString>

#include <functional>

namespace zelvo {

// An agent's JSON-lines output read as it arrives: each step is handed on at once, the answer and the
// agent's own failure text are kept for the end. One line longer than lineLimit, nested deeper than
// base::maxJsonDepth, no JSON object, or cut off: the stream is malformed and nothing after it is read.
class AgentStream {
public:
    static constexpr qsizetype lineLimit = 1024 * 1024;

    AgentStream(AgentStreamFormat format, QString workingDir, std::function<void(const QString&)> onStep);

    // The next piece of output, split anywhere.
    void read(const QByteArray& piece);
    // The output has ended: a last line without its newline is read as a line.
    void finish();

    // Every line was read, and the agent's closing event was among them.
    bool complete() const { return ended_ && !malformed_; }
    bool malformed() const { return malformed_; }
    const QString& answer() const { return answer_; }
    const QString& failure() const { return failure_; }

private:
    void readLine_(const QByteArray& line);

    const AgentStreamFormat format_;
    const QString workingDir_;
    const std::function<void(const QString&)> onStep_;
    QByteArray pending_;  // the start of a line whose newline has not come yet
    QString answer_;
    QString failure_;
    bool ended_ = false;
    bool malformed_ = false;
};

} // namespace zelvo
