#include "agent_fixture.h"
#include "backends/cli_backend.h"
#include "platform/child_process.h"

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
    const QList<ChatTurn> history{{"user", "frühere Frage"}, {"assistant", "frühere Antwort"}};
    for (const char* shell : {"/bin/sh", "/bin/bash"}) {
        env_.set("SHELL", QByteArray(shell));
        for (const QString& prompt : prompts) {
            SCOPED_TRACE(QString(shell + QStringLiteral(": ") + prompt).toStdString());
            forgetRecords();
            EXPECT_EQ(runTask(agent(claudeCliInfo).run(prompt, history)), emptyAnswerText);
            EXPECT_EQ(recordedArgs(), (QStringList{"-p", prompt}));
        }
    }
}

TEST_F(CliRun, StartsTheAgentWithItsArgumentsInTheWorkingDirectory)
{
    struct Case {
        const CliInfo* info;
        QStringList expected;
    };
    const QStringList tools{"WebSearch", "Bash(docker *)"};
    const Case cases[] = {
        {&claudeCliInfo, {"-p", "Hallo", "--continue", "--allowedTools", "WebSearch", "Bash(docker *)"}},
        {&codexCliInfo, {"exec", "Hallo"}},
        {&geminiCliInfo, {"-p", "Hallo"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info->command.toStdString());
        forgetRecords();
        CliBackend backend(*c.info, workDir(), true, tools, false);
        runTask(backend.run("Hallo", {}));
        EXPECT_EQ(recorded("name"), c.info->command);
        EXPECT_EQ(recordedArgs(), c.expected);
        EXPECT_EQ(recorded("cwd"), workDir());
    }
    forgetRecords();
    runTask(CliBackend(claudeCliInfo, workDir(), true, tools, true).run("Hallo", {}));
    EXPECT_EQ(recordedArgs(), (QStringList{"-p", "Hallo", "--continue", "--permission-mode", "bypassPermissions"}));
}

TEST_F(CliRun, AnswerOrFailureFromOutputAndExitStatus)
{
    struct Case {
        const char* name;
        QByteArray out;
        QByteArray err;
        const char* exit;
        const char* signal;
        QString answer;   // expected answer, or
        QString failure;  // expected BackendError message
    };
    const Case cases[] = {
        {"trimmed answer", "\n  Die Antwort.\n\n", "Warnung\n", "0", "", "Die Antwort.", {}},
        {"white space only", " \n\t \n", "", "0", "", "(leere Antwort)", {}},
        {"no output", "", "nur Fehlertext", "0", "", "(leere Antwort)", {}},
        {"invalid UTF-8", "\xff\xfe ok", "", "0", "", QString(QChar(0xFFFD)) + QChar(0xFFFD) + " ok", {}},
        {"stderr as detail", "", "  kaputt\n", "2", "", {}, "claude exit 2 — kaputt"},
        {"stdout before stderr", " Teilantwort \n", "kaputt", "3", "", {}, "claude exit 3 — Teilantwort"},
        {"white space stdout falls back to stderr", "  \n", "kaputt", "4", "", {}, "claude exit 4 — kaputt"},
        {"no detail", "", "", "1", "", {}, "claude exit 1"},
        {"killed", "", "", "0", "KILL", {}, "claude exit -9"},
        {"terminated after output", "halb fertig\n", "", "0", "TERM", {}, "claude exit -15 — halb fertig"},
    };
    // bash runs a lone command in place of itself, as zsh does, so the agent's own end reaches us;
    // dash would report a signal as status 128 + n instead.
    env_.set("SHELL", QByteArray("/bin/bash"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env_.set("ZELVO_STUB_STDOUT", c.out);
        env_.set("ZELVO_STUB_STDERR", c.err);
        env_.set("ZELVO_STUB_EXIT", QByteArray(c.exit));
        env_.set("ZELVO_STUB_SIGNAL", QByteArray(c.signal));
        if (c.failure.isEmpty())
            EXPECT_EQ(runTask(agent(claudeCliInfo).run("x", {})), c.answer);
        else
            EXPECT_EQ(failureOf<BackendError>(agent(claudeCliInfo).run("x", {})), c.failure);
    }
}

TEST_F(CliRun, FailureNamesTheCommand)
{
    env_.set("ZELVO_STUB_STDERR", QByteArray("nicht angemeldet"));
    env_.set("ZELVO_STUB_EXIT", QByteArray("1"));
    EXPECT_EQ(failureOf<BackendError>(agent(codexCliInfo).run("x", {})), "codex exit 1 — nicht angemeldet");
}

TEST_F(CliRun, StandardInputIsClosed)
{
    // An agent that reads its input (claude -p does when it is no terminal) must see its end at once.
    env_.set("ZELVO_STUB_READ_STDIN", QByteArray("1"));
    env_.set("ZELVO_STUB_STDOUT", QByteArray("fertig"));
    EXPECT_EQ(runTask(agent(claudeCliInfo, 30s).run("x", {})), "fertig");
    EXPECT_EQ(recorded("stdin"), QString());
}

TEST_F(CliRun, TimeOutStopsTheWholeProcessGroup)
{
    env_.set("ZELVO_STUB_HANG", QByteArray("1"));
    // dash keeps itself between us and the agent; bash replaces itself with it.
    for (const char* shell : {"/bin/sh", "/bin/bash"}) {
        SCOPED_TRACE(shell);
        forgetRecords();
        env_.set("SHELL", QByteArray(shell));
        EXPECT_EQ(failureOf<BackendError>(agent(claudeCliInfo, 1500ms).run("x", {})), "Agent-Timeout.");

        // The agent waits on a child of its own: signalling only the shell would leave that one.
        const qint64 agentPid = recorded("pid").toLongLong();
        const qint64 childPid = recorded("child.pid").toLongLong();
        ASSERT_GT(agentPid, 0);
        ASSERT_GT(childPid, 0);
        EXPECT_TRUE(test::waitUntil([&] { return !test::processAlive(agentPid) && !test::processAlive(childPid); }))
            << "agent " << agentPid << " or its child " << childPid << " still runs";
    }
}

TEST_F(CliRun, MissingWorkingDirectoryIsAnUntranslatedStartFailure)
{
    CliBackend backend(claudeCliInfo, workDir() + "/fehlt", false, {}, false);
    const QString message = failureOf<ProcessStartError>(backend.run("x", {}));
    EXPECT_TRUE(message.startsWith("„/bin/sh“ konnte in „" + workDir() + "/fehlt“ nicht gestartet werden: "))
        << message.toStdString();
    EXPECT_FALSE(agentStarted());
}

TEST_F(CliRun, MissingLoginShellIsAnUntranslatedStartFailure)
{
    env_.set("SHELL", QByteArray("/nicht/da/sh"));
    const QString message = failureOf<ProcessStartError>(agent(claudeCliInfo).run("x", {}));
    EXPECT_TRUE(message.startsWith("„/nicht/da/sh“ konnte in „" + workDir() + "“ nicht gestartet werden: "))
        << message.toStdString();
}

} // namespace
