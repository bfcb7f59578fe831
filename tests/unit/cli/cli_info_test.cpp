#include "backends/cli_info.h"
#include "core/errors.h"
#include "qt_printers.h"

#include <gtest/gtest.h>

using namespace zelvo;

TEST(CliInfo, TheThreeAgents)
{
    struct Case {
        BackendKind kind;
        const char* command;
        const char* displayName;
        QStringList loginArgs;
        const char* loginLabel;
        const char* installCmd;
        bool supportsContinue;
        const char* loginCommand;
    };
    const Case cases[] = {
        {BackendKind::claudeCli, "claude", "Claude Code", {}, "Bei Claude anmelden",
         "npm install -g @anthropic-ai/claude-code", true, "claude"},
        {BackendKind::codexCli, "codex", "Codex CLI", {"login"}, "Bei ChatGPT anmelden",
         "npm install -g @openai/codex", false, "codex login"},
        {BackendKind::geminiCli, "gemini", "Gemini CLI", {}, "Bei Google anmelden",
         "npm install -g @google/gemini-cli", false, "gemini"},
    };
    for (const Case& c : cases) {
        const CliInfo& info = cliInfoFor(c.kind);
        SCOPED_TRACE(c.command);
        EXPECT_EQ(info.command, QString::fromUtf8(c.command));
        EXPECT_EQ(info.displayName, QString::fromUtf8(c.displayName));
        EXPECT_EQ(info.loginArgs, c.loginArgs);
        EXPECT_EQ(info.loginLabel, QString::fromUtf8(c.loginLabel));
        EXPECT_EQ(info.installCmd, QString::fromUtf8(c.installCmd));
        EXPECT_EQ(info.supportsContinue, c.supportsContinue);
        EXPECT_EQ(info.loginCommand(), QString::fromUtf8(c.loginCommand));
    }
}

TEST(CliInfo, OtherKindsAreNoAgents)
{
    const std::pair<BackendKind, const char*> cases[] = {
        {BackendKind::anthropicApi, "Kein CLI-Backend: BackendKind.anthropicApi"},
        {BackendKind::openAi, "Kein CLI-Backend: BackendKind.openAi"},
        {BackendKind::gemini, "Kein CLI-Backend: BackendKind.gemini"},
        {BackendKind::ollama, "Kein CLI-Backend: BackendKind.ollama"},
    };
    for (const auto& [kind, message] : cases) {
        try {
            cliInfoFor(kind);
            ADD_FAILURE() << message << ": no failure";
        } catch (const InvalidArgumentError& error) {
            EXPECT_EQ(error.message(), QString::fromUtf8(message));
            EXPECT_EQ(errorText(error), QStringLiteral("Invalid argument(s): ") + QString::fromUtf8(message));
        }
    }
}

TEST(CliInfo, RunArgs)
{
    const CliInfo otherAgent{"aider", "Aider", {}, "x", "y", true};
    const CliInfo claudeWithoutContinue{"claude", "Claude", {}, "x", "y", false};
    const QStringList webAndFiles{"WebSearch", "WebFetch", "Edit", "Write"};
    struct Case {
        const char* name;
        const CliInfo* info;
        bool continueSession;
        QStringList tools;
        bool fullAccess;
        QStringList expected;
    };
    const Case cases[] = {
        {"claude, continue, web and files", &claudeCliInfo, true, webAndFiles, false,
         {"-p", "P", "--continue", "--allowedTools", "WebSearch", "WebFetch", "Edit", "Write"}},
        {"claude, full access drops the tool list", &claudeCliInfo, false, webAndFiles, true,
         {"-p", "P", "--permission-mode", "bypassPermissions"}},
        {"claude, continue and full access", &claudeCliInfo, true, {"Edit"}, true,
         {"-p", "P", "--continue", "--permission-mode", "bypassPermissions"}},
        {"claude, no permission", &claudeCliInfo, false, {}, false, {"-p", "P"}},
        {"claude, no permission, continue", &claudeCliInfo, true, {}, false, {"-p", "P", "--continue"}},
        {"claude, one tool", &claudeCliInfo, false, {"Bash(docker *)"}, false,
         {"-p", "P", "--allowedTools", "Bash(docker *)"}},
        {"claude without continue support", &claudeWithoutContinue, true, {}, false, {"-p", "P"}},
        {"codex ignores the rest", &codexCliInfo, true, webAndFiles, true, {"exec", "P"}},
        {"gemini ignores the rest", &geminiCliInfo, true, webAndFiles, true, {"-p", "P"}},
        {"any other command", &otherAgent, true, webAndFiles, true, {"-p", "P"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.info->runArgs("P", c.continueSession, c.tools, c.fullAccess), c.expected) << c.name;

    EXPECT_EQ(claudeCliInfo.runArgs("ok", false), (QStringList{"-p", "ok"}));
    EXPECT_EQ(claudeCliInfo.runArgs("", true), (QStringList{"-p", "", "--continue"}));
}
