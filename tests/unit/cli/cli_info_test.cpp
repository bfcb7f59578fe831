/*
 * Checks the fixed descriptions of the three command line agents and the argument lists that
 * runArgs builds from them, without starting a process. cliInfoFor maps a BackendKind to its
 * description and throws for kinds that are reached in another way. runArgs then turns a prompt,
 * the wish to continue, a tool list and full access into arguments whose form depends on the
 * agent's command. One rule holds for all forms: the prompt comes last and whole, so that no agent
 * can take it for an option.
 */
#include "core/backends/cli_info.h"
#include "common/errors.h"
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
        // Made of the command and its login arguments: "codex" with {"login"} gives "codex login",
        // while without arguments the command stands alone.
        const char* loginCommand;
        // Entries have the form NAME=value; empty for agents that need no variable of their own.
        QStringList environment;
    };
    const Case cases[] = {
        {BackendKind::claudeCli, "claude", "Claude Code", {}, "Bei Claude anmelden",
         "npm install -g @anthropic-ai/claude-code", true, "claude", {}},
        {BackendKind::codexCli, "codex", "Codex CLI", {"login"}, "Bei ChatGPT anmelden",
         "npm install -g @openai/codex", false, "codex login", {}},
        {BackendKind::geminiCli, "gemini", "Gemini CLI", {}, "Bei Google anmelden",
         "npm install -g @google/gemini-cli", false, "gemini", {"GEMINI_CLI_TRUST_WORKSPACE=true"}},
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
        EXPECT_EQ(info.environment, c.environment);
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
            // Reached only if nothing was thrown; without this line a kind that is wrongly
            // accepted would pass unnoticed.
            ADD_FAILURE() << message << ": no failure";
        } catch (const InvalidArgumentError& error) {
            EXPECT_EQ(error.message(), QString::fromUtf8(message));
            // errorText puts the general prefix in front, while message() holds the bare text.
            EXPECT_EQ(errorText(error), QStringLiteral("Invalid argument(s): ") + QString::fromUtf8(message));
        }
    }
}

TEST(CliInfo, RunArgs)
{
    // An unknown command gets the "--prompt=" form. Its support for continuing is switched on, yet
    // no --continue may appear, because that option belongs to Claude's form.
    const CliInfo otherAgent{"aider", "Aider", {}, "x", "y", true};
    // Has Claude's command but no support for continuing: the command picks the form, and the flag
    // decides whether --continue goes into it.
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
    // Claude's order is fixed: "-p", then --continue, then the permissions, then "--" and the
    // prompt. Full access wins over a tool list, and an empty list leaves out --allowedTools
    // altogether. A tool such as "Bash(docker *)" stays one argument despite its space.
    const Case cases[] = {
        {"claude, continue, web and files", &claudeCliInfo, true, webAndFiles, false,
         {"-p", "--continue", "--allowedTools", "WebSearch", "WebFetch", "Edit", "Write", "--", "P"}},
        {"claude, full access drops the tool list", &claudeCliInfo, false, webAndFiles, true,
         {"-p", "--permission-mode", "bypassPermissions", "--", "P"}},
        {"claude, continue and full access", &claudeCliInfo, true, {"Edit"}, true,
         {"-p", "--continue", "--permission-mode", "bypassPermissions", "--", "P"}},
        {"claude, no permission", &claudeCliInfo, false, {}, false, {"-p", "--", "P"}},
        {"claude, no permission, continue", &claudeCliInfo, true, {}, false, {"-p", "--continue", "--", "P"}},
        {"claude, one tool", &claudeCliInfo, false, {"Bash(docker *)"}, false,
         {"-p", "--allowedTools", "Bash(docker *)", "--", "P"}},
        {"claude without continue support", &claudeWithoutContinue, true, {}, false, {"-p", "--", "P"}},
        {"codex ignores the rest", &codexCliInfo, true, webAndFiles, true, {"exec", "--skip-git-repo-check", "--", "P"}},
        {"gemini ignores the rest", &geminiCliInfo, true, webAndFiles, true, {"--prompt=P"}},
        {"any other command", &otherAgent, true, webAndFiles, true, {"--prompt=P"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.info->runArgs("P", c.continueSession, c.tools, c.fullAccess), c.expected) << c.name;
}

TEST(CliInfo, PromptIsAlwaysTheLastArgumentWhole)
{
    // Texts an agent would take for an option, a subcommand or the end of its options.
    const QStringList prompts{"", "ok", "-v", "--help", "--", "-- x", "resume", "--prompt=x", "a\nb"};
    // The text each agent has directly before the prompt within the same argument; empty where the
    // prompt is an argument of its own.
    const std::pair<const CliInfo*, QString> glue[] = {
        {&claudeCliInfo, {}}, {&codexCliInfo, {}}, {&geminiCliInfo, "--prompt="}};
    for (const auto& [info, before] : glue) {
        for (const QString& prompt : prompts) {
            // Two tools are passed so that for Claude an open list stands in front: with the
            // prompt "ok", "Edit", "Write", "--", "ok" end the arguments.
            const QStringList args = info->runArgs(prompt, true, {"Edit", "Write"});
            // last() must not be called on an empty list, so the test stops here in that case.
            ASSERT_FALSE(args.isEmpty());
            EXPECT_EQ(args.last(), before + prompt) << info->command.toStdString() << " " << prompt.toStdString();
            // Without a glued option the prompt stands after "--", which ends every option list.
            if (before.isEmpty())
                EXPECT_EQ(args.at(args.size() - 2), "--") << info->command.toStdString();
            // The prompt may appear just once. The exception is the prompt "--" as an argument of
            // its own, which equals the separator before it and so counts 2; for Gemini it becomes
            // "--prompt=--" and counts 1.
            EXPECT_EQ(args.count(before + prompt), prompt == "--" && before.isEmpty() ? 2 : 1);
        }
    }
}
