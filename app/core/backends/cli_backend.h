#pragma once

#include "core/backends/backend.h"
#include "core/backends/cli_info.h"

#include <QString>
#include <QStringList>

#include <chrono>

namespace zelvo {

// A command-line agent started once per message, in the environment of the user's login shell but
// without any shell: its arguments are a list no shell reads.
class CliBackend : public Backend {
public:
    CliBackend(const CliInfo& info, QString workingDir, bool continueSession, QStringList allowedTools,
               bool fullAccess, std::chrono::milliseconds timeout = std::chrono::seconds(300),
               std::chrono::milliseconds probeTimeout = std::chrono::seconds(60));

    const CliInfo& info() const { return info_; }
    const QString& workingDir() const { return workingDir_; }
    bool continueSession() const { return continueSession_; }
    const QStringList& allowedTools() const { return allowedTools_; }
    bool fullAccess() const { return fullAccess_; }
    std::chrono::milliseconds timeout() const { return timeout_; }
    std::chrono::milliseconds probeTimeout() const { return probeTimeout_; }

    QCoro::Task<void> verify() override;
    // Only `prompt` reaches the agent; it keeps its own sessions ("--continue").
    QCoro::Task<QString> run(QString prompt, QList<ChatTurn> history) override;
    // As run(), the agent printing its work as JSON lines: each tool call, edit or command is a step,
    // the answer is the one run() would give. A stop ends the agent's process group.
    QCoro::Task<QString> runFollowed(QString prompt, QList<ChatTurn> history, RunControl& control) override;

private:
    const CliInfo info_;
    const QString workingDir_;
    const bool continueSession_;
    const QStringList allowedTools_;
    const bool fullAccess_;
    const std::chrono::milliseconds timeout_;
    const std::chrono::milliseconds probeTimeout_;
};

} // namespace zelvo
