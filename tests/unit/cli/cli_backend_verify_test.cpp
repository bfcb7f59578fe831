/*
 * Checks CliBackend::verify, which tries out an agent by sending it the short prompt "ok". The
 * tests follow its stages in order: the working directory is checked before a process starts, then
 * the login shell supplies the environment, then the agent runs as a probe. A failure at an early
 * stage must keep the later ones from starting, which the tests see from the message and from
 * agentStarted(). The probe has a time limit of its own and shares the output limit of a normal
 * run.
 */
#include "agent_fixture.h"
#include "core/platform/platform_texts.h"
#include "core/backends/cli_backend.h"

#include <QFile>

using namespace zelvo;
using namespace std::chrono_literals;
using test::failureOf;
using test::runTask;

namespace {

class CliVerify : public test::AgentFixture {
protected:
    // Continuing, a tool and full access are all switched on here, so that the probe's bare
    // arguments prove it leaves them out. The 300 s are the limit for normal runs; `probeTimeout`
    // is the one that verify() must keep to.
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
    // No path, a path that does not exist, and a path that exists but is a file: all three must
    // give the same message.
    for (const QString& dir : {QString(), workDir() + "/fehlt", plainFile.fileName()}) {
        CliBackend backend(claudeCliInfo, dir, false, {}, false);
        EXPECT_EQ(failureOf<BackendError>(backend.verify()),
                  "Arbeitsverzeichnis fehlt oder existiert nicht. Trage einen gültigen Ordnerpfad ein (z.B. "
                      + exampleWorkingDir() + ").")
            << dir.toStdString();
    }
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
        // The stub agents can be found through this profile alone, so a probe that skipped the
        // login shell would find no agent.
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

TEST_F(CliVerify, ProbeBeyondTheOutputLimitIsStopped)
{
    // One byte past the limit, on standard error: the probe counts that output too.
    env_.set("ZELVO_STUB_FLOOD_STDERR", QByteArray::number(8 * 1024 * 1024 + 1));
    env_.set("ZELVO_STUB_HANG", QByteArray("1"));
    // The stub would hang after its flood, so without the limit the probe would end in the
    // time-out message instead.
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
    // Runs in the foreground, so the shell never gets to print its environment.
    profile.write("sleep 1000\n");
    profile.close();
    // The probe's time limit already counts during the login shell, and the message is the same as
    // for an agent that does not answer.
    EXPECT_EQ(failureOf<BackendError>(agent(codexCliInfo, 1500ms).verify()),
              "Codex CLI abgebrochen: Keine Antwort nach 1500 Millisekunden.");
    EXPECT_FALSE(agentStarted());
}

TEST_F(CliVerify, LoginShellWithoutEnvironment)
{
    // A login file that ends the shell before it printed anything.
    QFile profile(home_.path() + "/.profile");
    ASSERT_TRUE(profile.open(QIODevice::Append));
    // Both parts must reach the message: the exit code as "(exit 3)" and the text from standard
    // error after the dash.
    profile.write("echo kaputt >&2; exit 3\n");
    profile.close();
    EXPECT_EQ(failureOf<BackendError>(agent(claudeCliInfo).verify()),
              "Die Login-Shell „/bin/sh“ lieferte keine Umgebung (exit 3) — kaputt");
    EXPECT_FALSE(agentStarted());
}

TEST_F(CliVerify, ProbeTimeOutStopsTheProbe)
{
    env_.set("ZELVO_STUB_HANG", QByteArray("1"));
    // If verify() used the limit for normal runs, this would take 300 s and name another time.
    EXPECT_EQ(failureOf<BackendError>(agent(geminiCliInfo, 1500ms).verify()),
              "Gemini CLI abgebrochen: Keine Antwort nach 1500 Millisekunden.");

    const qint64 probePid = recorded("pid").toLongLong();
    const qint64 childPid = recorded("child.pid").toLongLong();
    // A pid of 0 would mean that the stub did not get as far as writing its record, and the wait
    // below would prove nothing.
    ASSERT_GT(probePid, 0);
    ASSERT_GT(childPid, 0);
    EXPECT_TRUE(test::waitUntil([&] { return !test::processAlive(probePid) && !test::processAlive(childPid); }));
}

} // namespace
