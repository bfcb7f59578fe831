/*
 * Runs stub agents through CliBackend::run, which returns the agent's plain output as the answer,
 * and checks both directions of that path. Towards the agent, the prompt, options, working
 * directory and login shell environment must arrive unchanged; back from it, the output is cleaned
 * and trimmed, and limits on time and size end the run. The fixture's variables script the stub
 * and choose the login shell, so they are set before a run, and the stub's records are read after
 * it. Where processes must be gone, the tests take their pids from those records and poll, since
 * an end may show a little after the failure.
 */
#include "agent_fixture.h"
#include "core/backends/cli_backend.h"
#include "core/platform/child_process.h"

using namespace zelvo;
using namespace std::chrono_literals;
using test::failureOf;
using test::runTask;

namespace {

class CliRun : public test::AgentFixture {
protected:
    CliBackend agent(const CliInfo& info, std::chrono::milliseconds timeout = 300s) const
    {
        return CliBackend(info, workDir(), false, {}, false, timeout);
    }
};

TEST_F(CliRun, PromptReachesTheAgentAsOneUnchangedArgument)
{
    // Quotes, variables, globs, line breaks and edge spaces would each change if a shell split or
    // expanded them. The empty prompt belongs here too: it must still arrive as an argument of its
    // own, after "-p" and "--".
    const QStringList prompts{
        "zwei Wörter",
        "Zeile 1\nZeile 2\n",
        "$HOME und ${PATH} und $1",
        "`id` und $(id)",
        "it's Anna's",
        "\"doppelt\" und 'einfach'",
        "back\\slash \\n und \\'",
        "  Leerzeichen am Rand  ",
        "-p",
        "* ? [a] ~ ; | & > <",
        "Grüße 🎉 — „so“",
        "",
    };
    // Earlier turns are handed over but must not show up in the arguments, which hold the new
    // prompt alone.
    const QList<ChatTurn> history{{"user", "frühere Frage"}, {"assistant", "frühere Antwort"}};
    for (const char* shell : {"/bin/sh", "/bin/bash"}) {
        env_.set("SHELL", QByteArray(shell));
        for (const QString& prompt : prompts) {
            SCOPED_TRACE(QString(shell + QStringLiteral(": ") + prompt).toStdString());
            forgetRecords();
            // The stub was given no output to print, so a run that worked gives the text for an
            // empty answer.
            EXPECT_EQ(runTask(agent(claudeCliInfo).run(prompt, history)), emptyAnswerText);
            EXPECT_EQ(recordedArgs(), (QStringList{"-p", "--", prompt}));
        }
    }
}

// Whatever the login shell, no text of the owner is read by a shell, taken for an option or a
// subcommand, and the agent is the one on that shell's login PATH, in its login environment.
TEST_F(CliRun, HostilePromptsWithEveryLoginShell)
{
    // Those with `touch PWNED` would leave a file behind if a shell ran any part of them. The
    // others are words and options that an agent could act on instead of reading them as a prompt.
    const QStringList prompts{
        "x\\'; touch PWNED #",
        "x'; touch PWNED #",
        "$(touch PWNED)",
        "`touch PWNED`",
        "x\"; touch PWNED; echo \"",
        "-v",
        "--help",
        "resume",
        "review",
        "help",
        "--",
        "-- -v",
        "erste Zeile\ntouch PWNED\n",
        "%s %n {} \\0 !! !$",
    };
    struct Agent {
        const CliInfo* info;
        QStringList before;  // the arguments in front of the prompt
        QString glue;        // put right before the prompt in its argument
    };
    const Agent agents[] = {
        {&claudeCliInfo, {"-p", "--"}, {}},
        {&codexCliInfo, {"exec", "--skip-git-repo-check", "--"}, {}},
        {&geminiCliInfo, {}, "--prompt="},
    };
    for (const char* shell : test::loginShells) {
        if (!QFileInfo(QString::fromUtf8(shell)).isExecutable()) {
            // A missing shell counts as a failure, not as a silent skip, and the remaining shells
            // are still tried.
            ADD_FAILURE() << shell << " is missing: scripts/install-deps installs it";
            continue;
        }
        env_.set("SHELL", QByteArray(shell));
        // Only that shell's login files lead to the agents.
        QDir(home_.path()).removeRecursively();
        // The folder was removed with all its login files, so it is made anew under the same path
        // before the one profile is written.
        ASSERT_TRUE(QDir().mkpath(home_.path()));
        test::writeShellLoginProfile(home_.path(), shell, test::stubAgentsDir());
        for (const Agent& a : agents) {
            for (const QString& prompt : prompts) {
                SCOPED_TRACE((shell + (" " + a.info->command + ": ") + prompt).toStdString());
                forgetRecords();
                EXPECT_EQ(runTask(agent(*a.info).run(prompt, {})), emptyAnswerText);
                // For the prompt "-v" this expects "-p", "--", "-v" from Claude, but the single
                // argument "--prompt=-v" from Gemini, where the glue keeps it from being an
                // option.
                EXPECT_EQ(recordedArgs(), a.before + QStringList{a.glue + prompt});
                EXPECT_EQ(recorded("name"), a.info->command);
                EXPECT_EQ(recorded("cwd"), workDir());
                // Shows that the environment came through the shell under test and not through
                // another one.
                EXPECT_EQ(recordedVariable("ZELVO_LOGIN_SHELL"), QFileInfo(shell).fileName());
                // The relative path of `touch` would resolve in the folder the shell stood in, so
                // both the working folder and the home folder are searched.
                EXPECT_FALSE(QFile::exists(workDir() + "/PWNED"));
                EXPECT_FALSE(QFile::exists(home_.path() + "/PWNED"));
            }
        }
    }
}

TEST_F(CliRun, StartsTheAgentWithItsArgumentsInTheWorkingDirectory)
{
    struct Case {
        const CliInfo* info;
        QStringList expected;
        // Empty where the agent must not get the variable.
        QString trustWorkspace;
    };
    const QStringList tools{"WebSearch", "Bash(docker *)"};
    const Case cases[] = {
        {&claudeCliInfo, {"-p", "--continue", "--allowedTools", "WebSearch", "Bash(docker *)", "--", "Hallo"}, {}},
        {&codexCliInfo, {"exec", "--skip-git-repo-check", "--", "Hallo"}, {}},
        {&geminiCliInfo, {"--prompt=Hallo"}, "true"},
    };
    // Set in our own process, so it has to pass through the login shell to reach the agent.
    env_.set("ZELVO_AUS_DEM_PROGRAMM", QByteArray("ja"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info->command.toStdString());
        forgetRecords();
        // Continuing and tools are asked of all three agents, but only Claude's expected arguments
        // show them.
        CliBackend backend(*c.info, workDir(), true, tools, false);
        runTask(backend.run("Hallo", {}));
        EXPECT_EQ(recorded("name"), c.info->command);
        EXPECT_EQ(recordedArgs(), c.expected);
        EXPECT_EQ(recorded("cwd"), workDir());
        EXPECT_EQ(recordedVariable("GEMINI_CLI_TRUST_WORKSPACE"), c.trustWorkspace);
        // The login shell's environment, which starts from ours.
        EXPECT_TRUE(recordedVariable("PATH").startsWith(test::stubAgentsDir() + ":"));
        EXPECT_EQ(recordedVariable("ZELVO_AUS_DEM_PROGRAMM"), "ja");
    }
    forgetRecords();
    // Full access replaces the tool list: the same tools are passed, yet no --allowedTools
    // appears.
    runTask(CliBackend(claudeCliInfo, workDir(), true, tools, true).run("Hallo", {}));
    EXPECT_EQ(recordedArgs(),
              (QStringList{"-p", "--continue", "--permission-mode", "bypassPermissions", "--", "Hallo"}));
}

// What a failed call reads like, for run() and verify() alike: cli_trouble_test.cpp.
TEST_F(CliRun, AnswerIsTheAgentsPlainOutput)
{
    struct Case {
        const char* name;
        QByteArray out;
        QByteArray err;
        QString answer;
    };
    // The exit code is 0 throughout, so standard error stays out of the answer, even when it is
    // all the agent wrote. Each invalid byte becomes one U+FFFD, so "\xff\xfe ok" gives two of
    // them and " ok". Escape sequences go before the answer is tested for emptiness, and a window
    // title goes with its text.
    const Case cases[] = {
        {"trimmed answer", "\n  Die Antwort.\n\n", "Warnung\n", "Die Antwort."},
        {"white space only", " \n\t \n", "", "(leere Antwort)"},
        {"no output", "", "nur Fehlertext", "(leere Antwort)"},
        {"invalid UTF-8", "\xff\xfe ok", "", QString(QChar(0xFFFD)) + QChar(0xFFFD) + " ok"},
        {"colours and title in the answer", "\x1b]0;Claude\x07\x1b[1;32mgrün\x1b[0m und \x1b(Bfertig\x1b[K\n", "",
         "grün und fertig"},
        {"an escape sequence alone is no answer", "\x1b[2J\x1b[H", "", "(leere Antwort)"},
    };
    // No shell stands between us and the agent, so its own end reaches us whatever the login shell.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env_.set("ZELVO_STUB_STDOUT", c.out);
        env_.set("ZELVO_STUB_STDERR", c.err);
        EXPECT_EQ(runTask(agent(claudeCliInfo).run("x", {})), c.answer);
    }
}

TEST_F(CliRun, StandardInputIsClosed)
{
    // An agent that reads its input (claude -p does when it is no terminal) must see its end at once.
    env_.set("ZELVO_STUB_READ_STDIN", QByteArray("1"));
    env_.set("ZELVO_STUB_STDOUT", QByteArray("fertig"));
    // If the input stayed open the stub would wait for it, and after 30 s the time-out would fail
    // the test.
    EXPECT_EQ(runTask(agent(claudeCliInfo, 30s).run("x", {})), "fertig");
    EXPECT_EQ(recorded("stdin"), QString());
}

TEST_F(CliRun, TimeOutStopsTheWholeProcessGroup)
{
    env_.set("ZELVO_STUB_HANG", QByteArray("1"));
    // The 1500 ms also have to be enough for the login shell and for the stub to write both pids,
    // which are read below.
    EXPECT_EQ(failureOf<BackendError>(agent(claudeCliInfo, 1500ms).run("x", {})),
              "Claude Code abgebrochen: Keine Antwort nach 1500 Millisekunden.");

    // The agent waits on a child of its own: signalling only the agent would leave that one.
    const qint64 agentPid = recorded("pid").toLongLong();
    const qint64 childPid = recorded("child.pid").toLongLong();
    ASSERT_GT(agentPid, 0);
    ASSERT_GT(childPid, 0);
    EXPECT_TRUE(test::waitUntil([&] { return !test::processAlive(agentPid) && !test::processAlive(childPid); }))
        << "agent " << agentPid << " or its child " << childPid << " still runs";
}

// 8 MB per output; an agent that goes past it is stopped with its whole group, output or not.
TEST_F(CliRun, OutputBeyondTheLimitStopsTheAgent)
{
    // 8,388,608 bytes are still allowed; `beyond` is a single byte more.
    const QByteArray limit = QByteArray::number(8 * 1024 * 1024);
    const QByteArray beyond = QByteArray::number(8 * 1024 * 1024 + 1);
    struct Case {
        const char* name;
        // Picks the output to flood. The limit holds for standard error as well, though its text
        // is no part of the answer.
        const char* variable;
        QByteArray bytes;
        bool hang;       // the agent would go on running after its output
        bool exceeds;
    };
    const Case cases[] = {
        {"answer at the limit", "ZELVO_STUB_FLOOD_STDOUT", limit, false, false},
        {"answer beyond it", "ZELVO_STUB_FLOOD_STDOUT", beyond, false, true},
        {"progress beyond it", "ZELVO_STUB_FLOOD_STDERR", beyond, false, true},
        {"still running beyond it", "ZELVO_STUB_FLOOD_STDOUT", beyond, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forgetRecords();
        // A flood or hang left from the case before would change this one: standard error could
        // then no longer be tested alone.
        for (const char* name : {"ZELVO_STUB_FLOOD_STDOUT", "ZELVO_STUB_FLOOD_STDERR", "ZELVO_STUB_HANG"})
            env_.unset(name);
        env_.set(c.variable, c.bytes);
        if (c.hang)
            env_.set("ZELVO_STUB_HANG", QByteArray("1"));
        if (!c.exceeds) {
            // Compares the whole text, so an answer exactly at the limit must arrive uncut.
            EXPECT_EQ(runTask(agent(claudeCliInfo).run("x", {})), QString(8 * 1024 * 1024, u'x'));
            continue;
        }
        // The message must name the size and not the time, which shows that the hanging agent was
        // ended by the output limit and not by the 30 s.
        EXPECT_EQ(failureOf<BackendError>(agent(claudeCliInfo, 30s).run("x", {})),
                  "Claude Code abgebrochen: Ausgabe größer als 8 MB.");
        const qint64 agentPid = recorded("pid").toLongLong();
        ASSERT_GT(agentPid, 0);
        EXPECT_TRUE(test::waitUntil([&] { return !test::processAlive(agentPid); })) << "agent " << agentPid;
        if (c.hang) {
            const qint64 childPid = recorded("child.pid").toLongLong();
            ASSERT_GT(childPid, 0);
            EXPECT_TRUE(test::waitUntil([&] { return !test::processAlive(childPid); })) << "child " << childPid;
        }
    }
}

TEST_F(CliRun, TimeLimitCoversALoginProfileThatNeverEnds)
{
    // The profile's "sleep" records its pid first, so we can see that it was stopped too.
    QFile profile(home_.path() + "/.profile");
    // Appending keeps whatever the profile already holds.
    ASSERT_TRUE(profile.open(QIODevice::Append));
    profile.write("sleep 1000 & echo $! > \"$ZELVO_STUB_RECORD_DIR/profile.pid\"; wait\n");
    profile.close();
    EXPECT_EQ(failureOf<BackendError>(agent(claudeCliInfo, 1500ms).run("x", {})),
              "Claude Code abgebrochen: Keine Antwort nach 1500 Millisekunden.");
    // The limit ran out while the shell was still in its profile, so one time limit spans both the
    // shell and the agent.
    EXPECT_FALSE(agentStarted());
    const qint64 sleepPid = recorded("profile.pid").toLongLong();
    ASSERT_GT(sleepPid, 0);
    EXPECT_TRUE(test::waitUntil([&] { return !test::processAlive(sleepPid); }));
}

TEST_F(CliRun, MissingWorkingDirectoryIsAnUntranslatedStartFailure)
{
    CliBackend backend(claudeCliInfo, workDir() + "/fehlt", false, {}, false);
    // The login shell is the first process started in the working folder, so the message names
    // /bin/sh and not the agent. Its type is ProcessStartError, not the BackendError of the limits
    // above.
    const QString message = failureOf<ProcessStartError>(backend.run("x", {}));
    EXPECT_TRUE(message.startsWith("„/bin/sh“ konnte in „" + workDir() + "/fehlt“ nicht gestartet werden: "))
        << message.toStdString();
    EXPECT_FALSE(agentStarted());
}

TEST_F(CliRun, MissingLoginShellIsAnUntranslatedStartFailure)
{
    env_.set("SHELL", QByteArray("/nicht/da/sh"));
    const QString message = failureOf<ProcessStartError>(agent(claudeCliInfo).run("x", {}));
    // Just the beginning is compared, because the system's own reason follows it.
    EXPECT_TRUE(message.startsWith("„/nicht/da/sh“ konnte in „" + workDir() + "“ nicht gestartet werden: "))
        << message.toStdString();
}

} // namespace
