// The real command-line agents as scripts/install-deps installs them (into /opt/zelvo-agents), run
// without any account: HOME is a fresh folder, the keys of their services are unset, and nothing
// but the package registries is reachable. What can be shown that way: the agents start from the
// login shell's PATH, and no prompt is ever taken for an option or subcommand — the call gets as far
// as the missing account instead of printing a version or help text.

#include "core/backends/cli_backend.h"
#include "core/backends/run_control.h"
#include "core/platform/platform_texts.h"
#include "core/platform/child_process.h"
#include "core/platform/login_environment.h"
#include "qt_printers.h"
#include "run_task.h"
#include "scoped_env.h"
#include "stub_programs.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zelvo;
using namespace std::chrono_literals;
using test::runTask;

namespace {

const QString agentsBin = "/opt/zelvo-agents/bin";

struct Agent {
    const CliInfo* info;
    const char* version;     // what "--version" prints
    const char* notLoggedIn;  // what a call without an account ends with
};

const Agent agents[] = {
    {&claudeCliInfo, "2.1.349 (Claude Code)", "Not logged in"},
    {&codexCliInfo, "codex-cli 0.177.3", "Not logged in"},
    {&geminiCliInfo, "0.72.0", "Please set an Auth method"},
};

// Texts that show an argument was read as an option, a subcommand or a request for help.
QString notLoggedIn(const CliInfo& info)
{
    return info.displayName + " ist nicht angemeldet. Klick " + quoted(info.loginLabel) + " und melde dich an.";
}

const QStringList misread{"Usage", "unknown option", "Unknown argument", "unexpected argument", "2.1.349", "0.177.3",
                          "0.72.0", "Not inside a trusted directory", "trusted directory"};

class RealAgents : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home_.isValid() && work_.isValid());
        for (const Agent& a : agents)
            ASSERT_TRUE(QFileInfo(agentsBin + "/" + a.info->command).isExecutable())
                << a.info->command.toStdString() << " is not in " << agentsBin.toStdString()
                << ": scripts/install-deps installs it";
        env_.set("HOME", home_.path());
        env_.set("SHELL", QByteArray("/bin/sh"));
        for (const char* name : {"ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN", "OPENAI_API_KEY", "CODEX_API_KEY",
                                 "CODEX_HOME", "GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_GENAI_USE_VERTEXAI",
                                 "GOOGLE_GENAI_USE_GCA", "GOOGLE_CLOUD_PROJECT", "GEMINI_CLI_TRUST_WORKSPACE",
                                 "XDG_CONFIG_HOME"})
            env_.unset(name);
        // Only the login profile leads to the agents.
        test::writeLoginProfile(home_.path(), {agentsBin});
    }

    QString workDir() const { return QDir(work_.path()).canonicalPath(); }

    // The message `task` fails with, or a test failure.
    template <typename T>
    QString backendFailure(QCoro::Task<T> task)
    {
        try {
            runTask(std::move(task));
        } catch (const BackendError& failure) {
            return failure.message();
        }
        ADD_FAILURE() << "no backend failure";
        return {};
    }

    static void expectNoMisreading(const QString& message)
    {
        for (const QString& text : misread)
            EXPECT_FALSE(message.contains(text, Qt::CaseInsensitive)) << "\"" << text.toStdString() << "\" in "
                                                                      << message.toStdString();
        EXPECT_FALSE(message.contains(QChar(0x1b))) << message.toStdString();
    }

    test::ScopedEnv env_;
    QTemporaryDir home_;
    QTemporaryDir work_;
};

TEST_F(RealAgents, VersionFromTheLoginPath)
{
    const std::optional<QProcessEnvironment> login = runTask(loginEnvironment({}, 60s));
    ASSERT_TRUE(login);
    for (const Agent& a : agents) {
        SCOPED_TRACE(a.info->command.toStdString());
        const QString program = findOnPath(a.info->command, *login);
        EXPECT_EQ(program, agentsBin + "/" + a.info->command);
        const std::optional<ProcessResult> result =
            runTask(runProcess({program, {"--version"}, workDir(), *login}, 90s));
        ASSERT_TRUE(result) << "no answer in time";
        EXPECT_EQ(result->status, 0) << result->standardError.toStdString();
        EXPECT_EQ(result->standardOutput.trimmed(), a.version);
    }
}

// Prompts the agents would take for something else if they reached them as they are, with and
// without the options that stream their work.
TEST_F(RealAgents, HostilePromptEndsAtTheMissingAccount)
{
    const QStringList prompts{"-v", "--help", "resume"};
    for (const Agent& a : agents) {
        // Gemini takes seconds to start; one prompt shows the form of its call as well as three.
        const QStringList tried = a.info == &geminiCliInfo ? QStringList{"-v"} : prompts;
        for (const QString& prompt : tried) {
            for (const bool followed : {false, true}) {
                SCOPED_TRACE((a.info->command + " " + prompt + (followed ? " followed" : "")).toStdString());
                CliBackend backend(*a.info, workDir(), false, {}, false, 120s);
                RunControl control;
                const QString message =
                    backendFailure(followed ? backend.runFollowed(prompt, {}, control) : backend.run(prompt, {}));
                EXPECT_TRUE(message.startsWith(notLoggedIn(*a.info) + " Meldung von " + a.info->command + ": "))
                    << message.toStdString();
                EXPECT_TRUE(message.contains(a.notLoggedIn)) << message.toStdString();
                expectNoMisreading(message);
                EXPECT_EQ(control.steps(), 0);
            }
        }
    }
}

TEST_F(RealAgents, HostilePromptWithEveryLoginShell)
{
    const std::pair<const char*, const char*> shells[] = {
        {"/bin/bash", ".bash_profile"}, {"/usr/bin/zsh", ".zprofile"}, {"/usr/bin/fish", ".config/fish/config.fish"},
        {"/usr/bin/tcsh", ".login"}};
    const QByteArray dir = agentsBin.toUtf8();
    for (const auto& [shell, file] : shells) {
        SCOPED_TRACE(shell);
        QDir(home_.path()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(QFileInfo(home_.filePath(file)).path()));
        const QString name = QFileInfo(shell).fileName();
        QFile profile(home_.filePath(file));
        ASSERT_TRUE(profile.open(QIODevice::WriteOnly));
        profile.write(name == "fish"   ? "set -gx PATH " + dir + " $PATH\n"
                      : name == "tcsh" ? "setenv PATH " + dir + ":$PATH\n"
                                       : "export PATH=" + dir + ":$PATH\n");
        profile.close();
        env_.set("SHELL", QByteArray(shell));
        const QString message =
            backendFailure(CliBackend(claudeCliInfo, workDir(), false, {}, false, 120s).run("x\\'; touch PWNED #", {}));
        EXPECT_TRUE(message.contains("Not logged in")) << message.toStdString();
        EXPECT_FALSE(QFile::exists(workDir() + "/PWNED"));
    }
}

// The connection test and a chat message say the same, the agent's own words after it.
TEST_F(RealAgents, VerifyAndRunAskToLogIn)
{
    for (const Agent& a : agents) {
        SCOPED_TRACE(a.info->command.toStdString());
        CliBackend backend(*a.info, workDir(), false, {}, false, 120s, 120s);
        const QString verified = backendFailure(backend.verify());
        EXPECT_TRUE(verified.startsWith(notLoggedIn(*a.info) + " Meldung von " + a.info->command + ": "))
            << verified.toStdString();
        EXPECT_TRUE(verified.contains(a.notLoggedIn)) << verified.toStdString();
        EXPECT_EQ(backendFailure(backend.run("ok", {})), verified);
        // Streaming its work, the agent fails the same way: Claude Code's words come in its stream.
        RunControl control;
        EXPECT_EQ(backendFailure(backend.runFollowed("ok", {}, control)), verified);
    }
}

// With a key Gemini gets past its account check: the working folder, never trusted before and no
// git repository, must not stop it. Without a network the call then fails on the way to the service.
TEST_F(RealAgents, GeminiWorksInTheChosenFolder)
{
    env_.set("GEMINI_API_KEY", QByteArray("zelvo-test-key"));
    const QString message = backendFailure(CliBackend(geminiCliInfo, workDir(), false, {}, false, 100s).run("-v", {}));
    EXPECT_TRUE(message.startsWith("Gemini CLI ist mit Fehler ")) << message.toStdString();
    expectNoMisreading(message);
    EXPECT_FALSE(message.contains("Auth method")) << message.toStdString();
    RunControl control;
    const QString followed =
        backendFailure(CliBackend(geminiCliInfo, workDir(), false, {}, false, 100s).runFollowed("-v", {}, control));
    EXPECT_TRUE(followed.startsWith("Gemini CLI ist mit Fehler ")) << followed.toStdString();
    expectNoMisreading(followed);
    EXPECT_FALSE(followed.contains("Auth method")) << followed.toStdString();

    // The same call without the trust variable: Gemini's refusal, in colour on its side, reaches the
    // chat as plain text.
    CliInfo untrusting = geminiCliInfo;
    untrusting.environment.clear();
    const QString refusal = backendFailure(CliBackend(untrusting, workDir(), false, {}, false, 100s).run("-v", {}));
    EXPECT_TRUE(refusal.startsWith("Gemini CLI ist mit Fehler 55 beendet: Gemini CLI is not running in a trusted "
                                   "directory."))
        << refusal.toStdString();
    EXPECT_FALSE(refusal.contains(QChar(0x1b))) << refusal.toStdString();
    EXPECT_FALSE(refusal.contains("[31m")) << refusal.toStdString();
}

} // namespace
