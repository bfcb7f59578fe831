#pragma once

#include "core/backends/agent_stream_formats.h"
#include "core/settings/backend_kind.h"

#include <QString>
#include <QStringList>

namespace zelvo {

// What differs between the command-line agents; one constant instance per agent.
struct CliInfo {
    QString command;        // looked up on the search path of the login shell's environment
    QString displayName;    // the agent's name in messages and in the settings window
    QStringList loginArgs;  // after `command`, start the interactive log-in
    QString loginLabel;     // caption of the log-in button, also quoted in messages
    QString installCmd;     // the shell command that installs the agent once
    bool supportsContinue = false;
    // The options that make the agent print its work as JSON lines, and how to read those lines.
    QStringList streamOptions = {};
    AgentStreamFormat streamFormat = AgentStreamFormat::claude;
    // NAME=value entries added to the login environment the agent runs in.
    QStringList environment = {};

    // The arguments of one agent call after `command`: options first, then the prompt in a form
    // the agent never reads as an option or a subcommand, whatever it holds.
    QStringList runArgs(const QString& prompt, bool continueSession, const QStringList& allowedTools = {},
                        bool fullAccess = false) const;
    // As runArgs(), the agent printing its work as it goes (streamOptions).
    QStringList streamedRunArgs(const QString& prompt, bool continueSession, const QStringList& allowedTools = {},
                                bool fullAccess = false) const;
    // `command` and `loginArgs` joined with blanks, unquoted: what the user would type.
    QString loginCommand() const;
};

extern const CliInfo claudeCliInfo;
extern const CliInfo codexCliInfo;
extern const CliInfo geminiCliInfo;

// The agent of `kind`; throws InvalidArgumentError for the kinds that are no agent.
const CliInfo& cliInfoFor(BackendKind kind);

} // namespace zelvo
