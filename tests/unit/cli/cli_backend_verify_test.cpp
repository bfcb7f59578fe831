#include "agent_fixture.h"
#include "platform/platform_texts.h"
#include "backends/cli_backend.h"

#include <QFile>

using namespace zelvo;
using namespace std::chrono_literals;
using test::failureOf;
using test::runTask;

namespace {

class CliVerify : public test::AgentFixture {
protected:
    CliBackend agent(const CliInfo& info, std::chrono::milliseconds probeTimeout = 60s) const
    {
        return CliBackend(info, workDir(), true, {"Edit"}, true, 300s, probeTimeout);
    }
};

TEST_F(CliVerify, UnusableWorkingDirectoryFailsBeforeAnyProcess)
{
    // A login shell that cannot start would turn any attempt into a start failure instead.
    env_.set("SHELL", QByteArray("/nicht/da/sh"));
    QFile plainFile(workDir() + "/datei");
    ASSERT_TRUE(plainFile.open(QIODevice::WriteOnly));
    for (const QString& dir : {QString(), workDir() + "/fehlt", plainFile.fileName()}) {
        CliBackend backend(claudeCliInfo, dir, false, {}, false);
        EXPECT_EQ(failureOf<BackendError>(backend.verify()),
                  "Arbeitsverzeichnis fehlt oder existiert nicht. Trage einen gültigen Ordnerpfad ein (z.B. "
                      + exampleWorkingDir() + ").")
            << dir.toStdString();
    }
}

TEST_F(CliVerify, AgentNotOnTheLoginShellsPath)
{
    test::writeLoginProfile(home_.path(), {});
    EXPECT_EQ(failureOf<BackendError>(agent(claudeCliInfo).verify()),
              "Claude Code ist nicht installiert. Installiere es einmalig im Terminal: npm install -g "
              "@anthropic-ai/claude-code  — danach "
                  + quoted("Bei Claude anmelden") + ".");
    EXPECT_EQ(failureOf<BackendError>(agent(codexCliInfo).verify()),
              "Codex CLI ist nicht installiert. Installiere es einmalig im Terminal: npm install -g @openai/codex  — "
              "danach "
                  + quoted("Bei ChatGPT anmelden") + ".");
}

TEST_F(CliVerify, ProbeAsksOkWithoutExtrasInTheWorkingDirectory)
{
    struct Case {
        const CliInfo* info;
        QStringList expected;
    };
    const Case cases[] = {
        {&claudeCliInfo, {"-p", "--", "ok"}},
        {&codexCliInfo, {"exec", "--skip-git-repo-check", "--", "ok"}},
        {&geminiCliInfo, {"--prompt=ok"}},
    };
    for (const char* shell : test::loginShells) {
        env_.set("SHELL", QByteArray(shell));
        // Found only through that shell's own login files.
        QDir(home_.path()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(home_.path()));
        test::writeShellLoginProfile(home_.path(), shell, test::stubAgentsDir());
        for (const Case& c : cases) {
            SCOPED_TRACE(shell + (" " + c.info->command.toStdString()));
            forgetRecords();
            runTask(agent(*c.info).verify());
            EXPECT_EQ(recordedArgs(), c.expected);
            EXPECT_EQ(recorded("cwd"), workDir());
            EXPECT_EQ(recordedVariable("ZELVO_LOGIN_SHELL"), QFileInfo(shell).fileName());
        }
    }
}

TEST_F(CliVerify, FailedProbe)
{
    const QString notLoggedIn =
        "Claude Code ist nicht angemeldet. Klick " + quoted("Bei Claude anmelden") + " und melde dich an.";
    struct Case {
        const char* name;
        QByteArray out;
        QByteArray err;
        const char* exit;
        QString expected;
    };
    const Case cases[] = {
        {"login in stdout", "Please run /LOGIN first", "", "1", notLoggedIn},
        {"auth in stderr", "", "AUTH required", "1", notLoggedIn},
        {"auth inside a longer word", "OAuthToken expired", "", "1", notLoggedIn},
        {"api key", "", "Missing API Key", "2", notLoggedIn},
        {"sign in", "Please Sign In", "", "1", notLoggedIn},
        {"unauthorized", "", "401 UNAUTHORIZED", "1", notLoggedIn},
        {"other failure keeps stderr untrimmed", "", "  Modell überlastet\n", "3",
         "Claude Code Fehler:   Modell überlastet\n"},
        {"no output", "", "", "4", "Claude Code Fehler: "},
        {"log in with a blank is no hint", "log in", "", "1", "Claude Code Fehler: "},
        {"a hint is not searched across the two streams", "log", "in", "1", "Claude Code Fehler: in"},
        {"a hint split by colours", "", "Missing \x1b[1mAPI\x1b[0m key", "1", notLoggedIn},
        {"colours are no part of the error",
         "", "\x1b[31mnot running in a trusted directory\x1b[0m\n", "55",
         "Claude Code Fehler: not running in a trusted directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env_.set("ZELVO_STUB_STDOUT", c.out);
        env_.set("ZELVO_STUB_STDERR", c.err);
        env_.set("ZELVO_STUB_EXIT", QByteArray(c.exit));
        EXPECT_EQ(failureOf<BackendError>(agent(claudeCliInfo).verify()), c.expected);
    }
}

TEST_F(CliVerify, ProbeBeyondTheOutputLimitIsStopped)
{
    env_.set("ZELVO_STUB_FLOOD_STDERR", QByteArray::number(8 * 1024 * 1024 + 1));
    env_.set("ZELVO_STUB_HANG", QByteArray("1"));
    EXPECT_EQ(failureOf<BackendError>(agent(geminiCliInfo).verify()),
              "Gemini CLI abgebrochen: Ausgabe größer als 8 MB.");
    const qint64 childPid = recorded("child.pid").toLongLong();
    ASSERT_GT(childPid, 0);
    EXPECT_TRUE(test::waitUntil([&] { return !test::processAlive(childPid); })) << "child " << childPid;
}

TEST_F(CliVerify, LoginProfileThatNeverEndsCountsAsNoAnswer)
{
    QFile profile(home_.path() + "/.profile");
    ASSERT_TRUE(profile.open(QIODevice::Append));
    profile.write("sleep 1000\n");
    profile.close();
    EXPECT_EQ(failureOf<BackendError>(agent(codexCliInfo, 1500ms).verify()), "Codex CLI antwortet nicht (Timeout).");
    EXPECT_FALSE(agentStarted());
}

TEST_F(CliVerify, LoginShellWithoutEnvironment)
{
    // A login file that ends the shell before it printed anything.
    QFile profile(home_.path() + "/.profile");
    ASSERT_TRUE(profile.open(QIODevice::Append));
    profile.write("echo kaputt >&2; exit 3\n");
    profile.close();
    EXPECT_EQ(failureOf<BackendError>(agent(claudeCliInfo).verify()),
              "Die Login-Shell „/bin/sh“ lieferte keine Umgebung (exit 3) — kaputt");
    EXPECT_FALSE(agentStarted());
}

TEST_F(CliVerify, ProbeTimeOutStopsTheProbe)
{
    env_.set("ZELVO_STUB_HANG", QByteArray("1"));
    EXPECT_EQ(failureOf<BackendError>(agent(geminiCliInfo, 1500ms).verify()), "Gemini CLI antwortet nicht (Timeout).");

    const qint64 probePid = recorded("pid").toLongLong();
    const qint64 childPid = recorded("child.pid").toLongLong();
    ASSERT_GT(probePid, 0);
    ASSERT_GT(childPid, 0);
    EXPECT_TRUE(test::waitUntil([&] { return !test::processAlive(probePid) && !test::processAlive(childPid); }));
}

} // namespace
