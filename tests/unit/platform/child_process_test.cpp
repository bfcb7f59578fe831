#include "core/platform/child_process.h"
#include "qt_printers.h"
#include "run_task.h"
#include "stub_programs.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>

#include <gtest/gtest.h>

using namespace zelvo;
using namespace std::chrono_literals;
using test::runTask;

namespace {

ProcessResult shell(const QString& script)
{
    ProcessSpec spec{"/bin/sh", {"-c", script}, {}};
    const std::optional<ProcessResult> result = runTask(runProcess(spec));
    if (!result)
        throw std::runtime_error("no result without a time limit");
    return *result;
}

// A shell and its child, as a script recorded them: "<shell pid> <child pid>".
struct Group {
    qint64 shell = 0;
    qint64 child = 0;

    bool endsWithin(std::chrono::milliseconds limit) const
    {
        return test::waitUntil([&] { return !test::processAlive(shell) && !test::processAlive(child); }, limit);
    }
};

std::optional<Group> groupIn(const QString& pidFile)
{
    const QStringList recorded = test::readRecord(pidFile).split(' ');
    if (recorded.size() != 2)
        return std::nullopt;
    const Group group{recorded[0].toLongLong(), recorded[1].trimmed().toLongLong()};
    return group.shell > 0 && group.child > 0 ? std::optional(group) : std::nullopt;
}

// Ignored signals stay ignored across exec, so the sleeping child ignores SIGTERM as well.
QString ignoringSigterm(const QString& pidFile)
{
    return "trap '' TERM; sleep 1000 & echo $$ $! > " + pidFile + "; wait";
}

TEST(ChildProcess, ExitStatus)
{
    const std::pair<const char*, int> cases[] = {
        {"exit 0", 0},
        {"exit 7", 7},
        {"kill -TERM $$", -15},
        {"kill -KILL $$", -9},
    };
    for (const auto& [script, status] : cases)
        EXPECT_EQ(shell(script).status, status) << script;
}

TEST(ChildProcess, CollectsLargeOutputOfBothStreamsApart)
{
    // More than a pipe holds: the child blocks unless the output is read while it runs.
    const ProcessResult result =
        shell("i=0; while [ $i -lt 20000 ]; do echo 0123456789abcdef; echo e >&2; i=$((i+1)); done");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.standardOutput.size(), 20000 * 17);
    EXPECT_EQ(result.standardError.size(), 20000 * 2);
    EXPECT_TRUE(result.standardOutput.startsWith("0123456789abcdef\n0123"));
}

TEST(ChildProcess, StartFailures)
{
    QTemporaryDir dir;
    const QString missingDir = dir.path() + "/fehlt";
    const std::pair<ProcessSpec, QString> cases[] = {
        {{"/nicht/da/programm", {}, {}}, "„/nicht/da/programm“ konnte nicht gestartet werden: "},
        {{"zelvo-gibt-es-nicht", {}, {}}, "„zelvo-gibt-es-nicht“ konnte nicht gestartet werden: "},
        {{"/bin/sh", {"-c", "exit 0"}, missingDir}, "„/bin/sh“ konnte in „" + missingDir + "“ nicht gestartet werden: "},
    };
    for (const auto& [spec, messageStart] : cases) {
        try {
            runTask(runProcess(spec));
            ADD_FAILURE() << spec.program.toStdString() << " started";
        } catch (const ProcessStartError& error) {
            EXPECT_TRUE(error.message().startsWith(messageStart)) << error.message().toStdString();
            EXPECT_GT(error.message().size(), messageStart.size()) << "no reason given";
        }
    }
}

TEST(ChildProcess, StandardInputIsWhatWasGivenThenItsEnd)
{
    // More than a pipe holds, and a line without its end: the child reads all of it, then end of file.
    QByteArray input;
    for (int i = 0; i < 20000; ++i)
        input += "Zeile " + QByteArray::number(i) + "\n";
    input += "ohne Ende";
    const std::pair<std::optional<QByteArray>, QString> cases[] = {
        {input, QString::fromUtf8(input)},
        {QByteArray(), QString()},
        {std::nullopt, QString()},
    };
    for (const auto& [given, expected] : cases) {
        ProcessSpec spec{"/bin/cat", {}, {}, std::nullopt, given};
        const std::optional<ProcessResult> result = runTask(runProcess(spec, 30s));
        ASSERT_TRUE(result) << "cat did not see the end of its input";
        EXPECT_EQ(result->status, 0);
        EXPECT_EQ(result->standardOutput, expected);
    }
}

TEST(ChildProcess, EnvironmentReplacesOurs)
{
    qputenv("ZELVO_NUR_HIER", "ja");
    QProcessEnvironment environment;
    environment.insert("ZELVO_DORT", "a b\nc");
    const ProcessSpec given{"/usr/bin/env", {"-0"}, {}, environment};
    const std::optional<ProcessResult> result = runTask(runProcess(given));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->standardOutput, QString("ZELVO_DORT=a b\nc") + QChar(0));

    const ProcessSpec inherited{"/usr/bin/env", {"-0"}, {}};
    EXPECT_TRUE(runTask(runProcess(inherited))->standardOutput.contains(QString("ZELVO_NUR_HIER=ja") + QChar(0)));
    qunsetenv("ZELVO_NUR_HIER");
}

TEST(ChildProcess, OutputLimitHoldsForEachOutputApart)
{
    struct Case {
        const char* script;
        bool exceeds;
    };
    const Case cases[] = {
        {"head -c 1000 /dev/zero; head -c 1000 /dev/zero >&2", false},
        {"head -c 1001 /dev/zero", true},
        {"head -c 1001 /dev/zero >&2", true},
    };
    for (const Case& c : cases) {
        const ProcessSpec spec{"/bin/sh", {"-c", c.script}, {}, std::nullopt, std::nullopt, 1000};
        try {
            const std::optional<ProcessResult> result = runTask(runProcess(spec, 30s));
            ASSERT_TRUE(result) << c.script;
            EXPECT_FALSE(c.exceeds) << c.script;
            EXPECT_EQ(result->standardOutput.size(), 1000);
            EXPECT_EQ(result->standardError.size(), 1000);
        } catch (const ProcessOutputLimitError& error) {
            EXPECT_TRUE(c.exceeds) << c.script;
            EXPECT_EQ(error.message(), "Ausgabe größer als 1000 Bytes");
        }
    }
}

TEST(ChildProcess, OutputLimitEndsAGroupThatKeepsPrinting)
{
    QTemporaryDir dir;
    const QString pids = dir.filePath("pids");
    // The printing goes on in the shell's child; the shell itself only waits.
    const QString script = "(while :; do echo 0123456789abcdef; done) & echo $$ $! > " + pids + "; wait";
    const ProcessSpec spec{"/bin/sh", {"-c", script}, {}, std::nullopt, std::nullopt, 64 * 1024};
    try {
        runTask(runProcess(spec, 10s));
        ADD_FAILURE() << "no output limit";
    } catch (const ProcessOutputLimitError&) {
    }
    const std::optional<Group> group = groupIn(pids);
    ASSERT_TRUE(group);
    EXPECT_TRUE(group->endsWithin(20s));
}

TEST(ChildProcess, TimeLimitEndsEvenAGroupThatIgnoresSigterm)
{
    QTemporaryDir dir;
    const QString pids = dir.filePath("pids");
    ProcessSpec spec{"/bin/sh", {"-c", ignoringSigterm(pids)}, {}};
    EXPECT_FALSE(runTask(runProcess(spec, 1500ms)));

    const std::optional<Group> group = groupIn(pids);
    ASSERT_TRUE(group);
    EXPECT_TRUE(group->endsWithin(20s));
}

// Output reaches the reader while the process still runs, split wherever the pipe splits it, and is
// kept as well; a stop then ends a group that ignores SIGTERM like a time-out does.
TEST(ChildProcess, OutputArrivesWhileRunningAndAStopEndsTheGroup)
{
    QTemporaryDir dir;
    const QString pids = dir.filePath("pids");
    ProcessStop stop;
    QByteArray seen;
    // The line comes once the group is recorded.
    ProcessSpec spec{"/bin/sh", {"-c", "trap '' TERM; sleep 1000 & echo $$ $! > " + pids + "; echo erste Zeile; wait"}, {}};
    spec.stop = &stop;
    spec.onStandardOutput = [&](const QByteArray& piece) {
        seen += piece;
        if (seen.endsWith('\n'))
            stop.request();
    };
    try {
        runTask(runProcess(spec, 60s));
        ADD_FAILURE() << "not stopped";
    } catch (const ProcessStoppedError&) {
    }
    EXPECT_EQ(seen, "erste Zeile\n");
    const std::optional<Group> group = groupIn(pids);
    ASSERT_TRUE(group);
    EXPECT_TRUE(group->endsWithin(20s));

    // Asked before, the stop keeps the process from starting; asked after the end, it changes nothing.
    const QString marker = dir.filePath("started");
    ProcessSpec late{"/bin/sh", {"-c", "touch " + marker + "; echo fertig"}, {}};
    late.stop = &stop;
    EXPECT_THROW(runTask(runProcess(late)), ProcessStoppedError);
    EXPECT_FALSE(QFile::exists(marker));
    ProcessStop after;
    late.stop = &after;
    const std::optional<ProcessResult> result = runTask(runProcess(late));
    after.request();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->standardOutput, "fertig\n");
}

// Output beyond the limit is never handed to the reader.
TEST(ChildProcess, ReaderSeesNothingBeyondTheOutputLimit)
{
    qsizetype seen = 0;
    ProcessSpec spec{"/bin/sh", {"-c", "head -c 100000 /dev/zero"}, {}, std::nullopt, std::nullopt, 1000};
    spec.onStandardOutput = [&](const QByteArray& piece) { seen += piece.size(); };
    EXPECT_THROW(runTask(runProcess(spec, 30s)), ProcessOutputLimitError);
    EXPECT_LE(seen, 1000);
}

// Ends its own process right after a time-out, while the shell that ignores SIGTERM is still being
// stopped. Runs only inside the test below, which gives it the file for the pids.
TEST(ChildProcess, HelperEndsWhileItsChildIsBeingStopped)
{
    const QString pids = qEnvironmentVariable("ZELVO_TEST_PID_FILE");
    if (pids.isEmpty())
        GTEST_SKIP() << "runs inside ChildProcess.TheProgramsEndStopsAChildStillBeingStopped";
    ProcessSpec spec{"/bin/sh", {"-c", ignoringSigterm(pids)}, {}};
    EXPECT_FALSE(runTask(runProcess(spec, 300ms)));
}

TEST(ChildProcess, TheProgramsEndStopsAChildStillBeingStopped)
{
    QTemporaryDir dir;
    const QString pids = dir.filePath("pids");
    QProcess helper;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("ZELVO_TEST_PID_FILE", pids);
    helper.setProcessEnvironment(environment);
    helper.setProcessChannelMode(QProcess::ForwardedChannels);
    helper.start(QCoreApplication::applicationFilePath(),
                 {"--gtest_filter=ChildProcess.HelperEndsWhileItsChildIsBeingStopped"});
    ASSERT_TRUE(helper.waitForFinished(60'000));
    EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(helper.exitCode(), 0); // a sanitizer report ends it with another status

    const std::optional<Group> group = groupIn(pids);
    ASSERT_TRUE(group);
    // Nobody is left to send the SIGKILL: whatever still runs now would run on.
    const bool ended = group->endsWithin(3s);
    EXPECT_TRUE(ended);
    if (!ended) {
        ::kill(pid_t(group->child), SIGKILL);
        ::kill(pid_t(group->shell), SIGKILL);
    }
}

} // namespace
