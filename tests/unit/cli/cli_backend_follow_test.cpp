/*
 * Runs stub command line agents through CliBackend::runFollowed and checks what its caller gets:
 * the answer or failure, the steps reported through a RunControl, and the arguments that reached
 * the agent. A test first sets ZELVO_STUB_ variables in env_ to script the stub's output, exit
 * code or hanging, then drives the run to its end with runTask or failureOf, and then reads the
 * records the stub left. Variables and records outlive a single run, so loops overwrite or clear
 * them between cases. The last tests stop a run at work, before its start, after its end and
 * during the login shell.
 */
#include "agent_fixture.h"
#include "core/backends/cli_backend.h"
#include "core/backends/run_control.h"

#include <QTimer>

#include <cerrno>
#include <csignal>

using namespace zelvo;
using namespace std::chrono_literals;
using test::failureOf;
using test::runTask;

namespace {

// No process of the group `pgid` is left, zombies included.
bool groupGone(qint64 pgid)
{
    // Signal 0 sends nothing and just asks whether the target exists; the negative pid addresses
    // the whole group. ESRCH is checked because kill also fails with EPERM, and then the group
    // does exist. `pgid` must be a real group id above 1: 0 would ask about our own group, and 1
    // would turn into -1, which addresses all processes we may signal.
    return ::kill(-pid_t(pgid), 0) != 0 && errno == ESRCH;
}

class CliFollow : public test::AgentFixture {
protected:
    // Continuing, tools and full access are off, so the recorded arguments hold just the fixed
    // options and the prompt.
    CliBackend agent(const CliInfo& info, std::chrono::milliseconds timeout = 300s) const
    {
        return CliBackend(info, workDir(), false, {}, false, timeout);
    }

    // A recorded stream as if the agent had worked in our working folder.
    QByteArray recordedStream(const char* agent) const
    {
        QFile file(QStringLiteral(ZELVO_TEST_SUPPORT_DIR "/agent-streams/") + agent + ".jsonl");
        // An ASSERT cannot stand in a function that returns a value. If the file is missing the
        // test goes on with an empty stream and fails in its comparisons as well.
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll().replace("/home/anna/projekt", workDir().toUtf8());
    }

};

// The steps `control` is told of, in their order.
std::shared_ptr<QStringList> stepsOf(RunControl& control)
{
    // The lambda shares ownership of the list, so it stays valid however long the connection
    // lives. Connect before the run starts, or the first steps are missed.
    auto steps = std::make_shared<QStringList>();
    QObject::connect(&control, &RunControl::stepTaken, &control, [steps](const QString& step) { *steps << step; });
    return steps;
}

TEST_F(CliFollow, EachAgentStreamsItsStepsAndGivesItsAnswer)
{
    struct Case {
        const CliInfo* info;
        const char* stream;
        QStringList args;
        // Expected both as the control's own count and as the number of stepTaken signals.
        int steps;
        QString lastStep;
        QString answer;
    };
    // The three agents differ in their options and stream formats but must end in the same kind of
    // steps and answer. Gemini's expected answer keeps its opening sentence and joins it to the
    // last one with a newline; the other two give one line.
    const Case cases[] = {
        {&claudeCliInfo, "claude", {"-p", "--output-format", "stream-json", "--verbose", "--", "Hallo"}, 4,
         "sucht: TODO", "Behoben: `main` gibt jetzt 0 zurück, alle Tests laufen durch."},
        {&codexCliInfo, "codex", {"exec", "--json", "--skip-git-repo-check", "--", "Hallo"}, 4, "sucht im Web: TODO",
         "Behoben: `main` gibt jetzt 0 zurück, alle Tests laufen durch."},
        {&geminiCliInfo, "gemini", {"--output-format=stream-json", "--prompt=Hallo"}, 4, "sucht: TODO",
         "Ich sehe mir zuerst das Projekt an.\nBehoben: `main` gibt jetzt 0 zurück."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stream);
        // Without this, an agent that did not start would be judged by the arguments of the one
        // before it.
        forgetRecords();
        env_.set("ZELVO_STUB_STDOUT", recordedStream(c.stream));
        // A fresh control for each agent, so that the count starts at 0 again.
        RunControl control;
        const auto steps = stepsOf(control);
        EXPECT_EQ(runTask(agent(*c.info).runFollowed("Hallo", {}, control)), c.answer);
        EXPECT_EQ(recordedArgs(), c.args);
        EXPECT_EQ(control.steps(), c.steps);
        EXPECT_EQ(steps->size(), c.steps);
        // value() gives an empty string when there are fewer than two steps, so a short list fails
        // the comparison instead of reading out of range.
        EXPECT_EQ(steps->value(1), "bearbeitet src/main.cpp");
        EXPECT_EQ(control.lastStep(), c.lastStep);
    }
    // The permissions go after the stream options, and "--" still ends --allowedTools.
    forgetRecords();
    env_.set("ZELVO_STUB_STDOUT", recordedStream("claude"));
    RunControl control;
    // The prompt "-v" looks like an option on purpose: behind "--" it must arrive as text. The
    // answer is not looked at here, only the arguments are.
    runTask(CliBackend(claudeCliInfo, workDir(), true, {"WebSearch", "Bash(docker *)"}, false).runFollowed("-v", {}, control));
    EXPECT_EQ(recordedArgs(), (QStringList{"-p", "--output-format", "stream-json", "--verbose", "--continue", "--allowedTools",
                                           "WebSearch", "Bash(docker *)", "--", "-v"}));
}

// The answer, or the failure, reads as in the plain mode, whose texts cli_backend_run_test.cpp and
// cli_trouble_test.cpp hold.
TEST_F(CliFollow, OutcomesReadAsWithoutTheStream)
{
    // Left open inside the JSON string: a case appends the rest of the text and the closing quote
    // and brace, or leaves them out to imitate a stream that was cut off. In the raw strings \n is
    // a JSON escape within the text, while the "\n" added outside ends the line of the stream.
    const QByteArray claudeResult = R"({"type":"result","is_error":false,"result":")";
    struct Case {
        const char* name;
        const CliInfo* info;
        QByteArray out;
        QByteArray err;
        int exit;
        QString outcome;  // the answer, or the failure's message
        // Tells the loop which helper to use, since `outcome` is plain text either way.
        bool fails;
    };
    // The exit code does not decide alone. With exit 0 a run still fails if its stream holds no
    // usable result, and a malformed line spoils it even when a good result follows. With another
    // exit code the message takes the error text from the stream, or the subtype if there is no
    // text, as in error_max_turns.
    const Case cases[] = {
        {"answer trimmed, escapes gone", &claudeCliInfo,
         claudeResult + R"(\n  \u001b[1;32mgrün\u001b[0m fertig\n"})" + "\n", "Warnung\n", 0, "grün fertig", false},
        {"an empty result", &claudeCliInfo, claudeResult + R"( \n"})" + "\n", "", 0, "(leere Antwort)", false},
        {"Claude not logged in", &claudeCliInfo,
         R"({"type":"system","subtype":"init"})" "\n"
         R"({"type":"result","is_error":true,"result":"Not logged in · Please run /login"})" "\n",
         "", 1,
         "Claude Code ist nicht angemeldet. Klick „Bei Claude anmelden“ und melde dich an. Meldung von claude: "
         "Not logged in · Please run /login",
         true},
        {"Codex not logged in, on standard error", &codexCliInfo, "",
         "Error: Not logged in. Run `codex login` or set CODEX_API_KEY.\n", 1,
         "Codex CLI ist nicht angemeldet. Klick „Bei ChatGPT anmelden“ und melde dich an. Meldung von codex: "
         "Error: Not logged in. Run `codex login` or set CODEX_API_KEY.",
         true},
        {"Gemini's failure only in its stream", &geminiCliInfo,
         R"({"type":"result","status":"error","error":{"type":"FatalTurnError","message":"\u001b[31mfetch failed\u001b[0m"}})" "\n",
         "", 1, "Gemini CLI ist mit Fehler 1 beendet: fetch failed", true},
        {"Claude's error without a text", &claudeCliInfo,
         R"({"type":"system","subtype":"init"})" "\n" R"({"type":"result","subtype":"error_max_turns","is_error":true})" "\n",
         "", 1, "Claude Code ist mit Fehler 1 beendet: error_max_turns", true},
        {"a stream that says nothing is not shown", &codexCliInfo, R"({"type":"thread.started","thread_id":"t"})" "\n", "",
         2, "Codex CLI ist mit Fehler 2 beendet.", true},
        {"output that is no stream is shown as it is", &claudeCliInfo, "Error: kaputt\n", "", 3,
         "Claude Code ist mit Fehler 3 beendet: Error: kaputt", true},
        {"no result", &claudeCliInfo, R"({"type":"system","subtype":"init"})" "\n", "", 0,
         "Claude Code hat keine lesbare Antwort geliefert.", true},
        {"a malformed line", &claudeCliInfo, "kein JSON\n" + claudeResult + "x\"}\n", "", 0,
         "Claude Code hat keine lesbare Antwort geliefert.", true},
        {"a turn that failed", &codexCliInfo, R"({"type":"turn.failed","error":{"message":"stream disconnected"}})" "\n",
         "", 0, "Codex CLI hat keine lesbare Antwort geliefert. Meldung von codex: stream disconnected", true},
        {"ends in the middle of a line", &claudeCliInfo, claudeResult + "abgeschnit", "", 0,
         "Claude Code hat keine lesbare Antwort geliefert.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All three variables are set for each case, even to nothing or 0, so that no output or
        // exit code is left from the case before.
        env_.set("ZELVO_STUB_STDOUT", c.out);
        env_.set("ZELVO_STUB_STDERR", c.err);
        env_.set("ZELVO_STUB_EXIT", QByteArray::number(c.exit));
        RunControl control;
        if (c.fails)
            EXPECT_EQ(failureOf<BackendError>(agent(*c.info).runFollowed("x", {}, control)), c.outcome);
        else
            EXPECT_EQ(runTask(agent(*c.info).runFollowed("x", {}, control)), c.outcome);
    }
}

TEST_F(CliFollow, FloodsEndAsWithoutTheStream)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        QString failure;
    };
    // The second flood is 8,388,609 bytes, one more than 8 MiB. It has no newline either and so
    // breaks both limits; the message about the output size must win.
    const Case cases[] = {
        // 2 MiB without a newline: past the line limit long before the output limit.
        {"an over-long line", QByteArray::number(2 * 1024 * 1024), "Claude Code hat keine lesbare Antwort geliefert."},
        {"output beyond the limit", QByteArray::number(8 * 1024 * 1024 + 1),
         "Claude Code abgebrochen: Ausgabe größer als 8 MB."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env_.set("ZELVO_STUB_FLOOD_STDOUT", c.bytes);
        RunControl control;
        // With 60 s a run that misses its limit ends in the time-out message, which fails the
        // comparison.
        EXPECT_EQ(failureOf<BackendError>(agent(claudeCliInfo, 60s).runFollowed("x", {}, control)), c.failure);
        EXPECT_EQ(control.steps(), 0);
    }
}

// An agent that ignores SIGTERM, and whose child does too: the stop ends the whole group all the same.
TEST_F(CliFollow, StopEndsTheWholeProcessGroup)
{
    env_.set("ZELVO_STUB_IGNORE_TERM", QByteArray("1"));
    env_.set("ZELVO_STUB_HANG", QByteArray("1"));
    // The newline completes the JSON line, so the step can be reported while the agent hangs. The
    // stop waits for that step; without it the run would go on to its time limit.
    env_.set("ZELVO_STUB_STDOUT",
             QByteArray(R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"sleep 1000"}}]}})"
                        "\n"));
    RunControl control;
    // The first step shows the agent at work: the owner stops it then.
    QObject::connect(&control, &RunControl::stepTaken, &control, &RunControl::stop);
    EXPECT_EQ(failureOf<RunStopped>(agent(claudeCliInfo).runFollowed("x", {}, control)), "Abgebrochen");
    EXPECT_EQ(control.lastStep(), "führt aus: sleep 1000");

    const qint64 agentPid = recorded("pid").toLongLong();
    const qint64 childPid = recorded("child.pid").toLongLong();
    ASSERT_GT(agentPid, 0);
    ASSERT_GT(childPid, 0);
    // A group id equal to the agent's pid means that the agent leads the group. This has to come
    // before the wait below, because getpgid finds nothing once the child is gone.
    EXPECT_EQ(::getpgid(pid_t(childPid)), pid_t(agentPid)) << "the child is in the agent's group";
    // SIGTERM has no effect on this group, so something stronger must follow it; the 15 s leave
    // time for that.
    EXPECT_TRUE(test::waitUntil([&] { return groupGone(agentPid); }, 15s)) << "group " << agentPid << " still there";
}

// A stop asked before the run keeps the agent from starting; one asked after it ended changes nothing.
TEST_F(CliFollow, StopBeforeAndAfterTheRun)
{
    RunControl early;
    // The control remembers the stop, so the run that is handed this control later ends with
    // RunStopped.
    early.stop();
    EXPECT_EQ(failureOf<RunStopped>(agent(claudeCliInfo).runFollowed("x", {}, early)), "Abgebrochen");
    EXPECT_FALSE(agentStarted());

    env_.set("ZELVO_STUB_STDOUT", QByteArray(R"({"type":"result","result":"fertig"})" "\n"));
    RunControl late;
    EXPECT_EQ(runTask(agent(claudeCliInfo).runFollowed("x", {}, late)), "fertig");
    EXPECT_TRUE(agentStarted());
    late.stop();  // nothing of the run is left to reach
    // The condition never holds: this is a plain wait of 200 ms in which a late effect of the stop
    // could still show.
    EXPECT_FALSE(test::waitUntil([] { return false; }, 200ms));
}

// The login shell may take long (a profile that waits): a stop then ends it, and no agent starts.
TEST_F(CliFollow, StopDuringTheLoginShell)
{
    QFile profile(home_.path() + "/.profile");
    ASSERT_TRUE(profile.open(QIODevice::Append));
    // `$!` is the pid of the background sleep. Writing it down before `wait` blocks the shell lets
    // the test find that process afterwards.
    profile.write("sleep 1000 & echo $! > \"$ZELVO_STUB_RECORD_DIR/profile.pid\"; wait\n");
    profile.close();
    RunControl control;
    // One second gives the profile time to write its pid file. The run must leave the event loop
    // turning, or the timer could not fire.
    QTimer::singleShot(1s, &control, &RunControl::stop);
    EXPECT_EQ(failureOf<RunStopped>(agent(claudeCliInfo).runFollowed("x", {}, control)), "Abgebrochen");
    EXPECT_FALSE(agentStarted());
    const qint64 sleepPid = recorded("profile.pid").toLongLong();
    // Proves that the profile really ran; without a pid the check below would say nothing.
    ASSERT_GT(sleepPid, 0);
    EXPECT_TRUE(test::waitUntil([&] { return !test::processAlive(sleepPid); }));
}

} // namespace
