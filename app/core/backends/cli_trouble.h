#pragma once

#include "core/backends/cli_info.h"
#include "core/platform/child_process.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>

namespace zelvo {

// Why an agent gave no answer, in German and with what fixes it: one text per cause, whether the
// connection test, a chat message or the log-in button ran into it.

// The agent is not on the PATH of `login`, the environment of the login shell `shell`. When it is
// in one of the places installers put it (detail::installPlaces), the text names it there and gives
// the line for that shell's login profile that puts the folder on the PATH; else how to install it.
QString agentMissingText(const CliInfo& info, const QProcessEnvironment& login, const QString& shell);

// The agent ended without success; `result` is its output as plain text. Not logged in when it
// exited with a status (no signal) and its output says so, else the status. Its own text (standard
// error, or standard output when that is empty) follows the explanation.
QString agentFailedText(const CliInfo& info, const ProcessResult& result);

// The agent ended with success, but what it printed of its work could not be read to its end (a
// malformed or over-long line, too deep nesting) or ended before its result; `failure` is its own
// account of what went wrong, when it gave one.
QString agentStreamBrokenText(const CliInfo& info, const QString& failure);

// The agent, the login shell before it included, was not done within `limit`.
QString agentTimeoutText(const CliInfo& info, std::chrono::milliseconds limit);

namespace detail {

// Where agents are installed that a login PATH may lack, in the order they are looked at.
QStringList installPlaces(const QProcessEnvironment& login);

} // namespace detail
} // namespace zelvo
