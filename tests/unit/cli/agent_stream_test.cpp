/*
 * Feeds the line-by-line JSON output of three agents, both recorded and written by hand, to
 * AgentStream. Pieces go in through read(), and finish() must follow the last one, because a final
 * line may come without its newline. Steps are reported through a callback while reading; the
 * answer, the failure and the state of the stream are asked for afterwards. Further tests set
 * bounds on line length, nesting and step text, and check that a malformed line ends all reading.
 */
#include "base/bounded_json.h"
#include "core/backends/agent_stream.h"
#include "qt_printers.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace zelvo;

namespace {

// The working folder given to each stream here; paths below it show up relative in the expected
// steps.
const QString projectDir = "/home/anna/projekt";

QByteArray recordedStream(const char* agent)
{
    // When the file can't be opened, the test is marked as failed but runs on with empty data, so
    // the comparisons that follow fail too.
    QFile file(QStringLiteral(ZELVO_TEST_SUPPORT_DIR "/agent-streams/") + agent + ".jsonl");
    if (!file.open(QIODevice::ReadOnly))
        ADD_FAILURE() << "no recorded stream of " << agent;
    return file.readAll();
}

// A stream read from `pieces`, and the steps it reported.
struct Read {
    // Declared before the stream, so it exists before the callback can append to it and is
    // destroyed after the stream.
    QStringList steps;
    AgentStream stream;

    // The callback holds this object's address. A copied or moved Read would still append to the
    // steps of the old one.
    explicit Read(AgentStreamFormat format) : stream(format, projectDir, [this](const QString& s) { steps << s; }) {}
};

// Returns a pointer because a Read must stay at its address. Calling finish() here lets each test
// look at a stream that has ended.
std::unique_ptr<Read> readAll(AgentStreamFormat format, const QList<QByteArray>& pieces)
{
    auto read = std::make_unique<Read>(format);
    for (const QByteArray& piece : pieces)
        read->stream.read(piece);
    read->stream.finish();
    return read;
}

// Each byte a piece of its own: a pipe may split the output anywhere, inside UTF-8 sequences too.
QList<QByteArray> byteByByte(const QByteArray& text)
{
    QList<QByteArray> pieces;
    for (const char c : text)
        pieces << QByteArray(1, c);
    return pieces;
}

TEST(AgentStream, RecordedStreamsOfEachAgent)
{
    struct Case {
        const char* agent;
        AgentStreamFormat format;
        QStringList steps;
        QString answer;
    };
    // The three formats form their answer differently: Claude's comes from its result event,
    // Codex's is the last message alone, and Gemini's joins all the assistant's pieces.
    const Case cases[] = {
        {"claude",
         AgentStreamFormat::claude,
         {"liest README.md", "bearbeitet src/main.cpp", "führt aus: make test", "sucht: TODO"},
         "Behoben: `main` gibt jetzt 0 zurück, alle Tests laufen durch."},
        {"codex",
         AgentStreamFormat::codex,
         {"führt aus: bash -lc 'cat README.md'", "bearbeitet src/main.cpp", "führt aus: bash -lc 'make test'",
          "sucht im Web: TODO"},
         // Only the last message: what "codex exec" prints without --json.
         "Behoben: `main` gibt jetzt 0 zurück, alle Tests laufen durch."},
        {"gemini",
         AgentStreamFormat::gemini,
         {"liest README.md", "bearbeitet src/main.cpp", "führt aus: make test", "sucht: TODO"},
         // Every piece, as the plain mode prints them one after the other.
         "Ich sehe mir zuerst das Projekt an.\nBehoben: `main` gibt jetzt 0 zurück."},
    };
    for (const Case& c : cases) {
        const QByteArray recorded = recordedStream(c.agent);
        // Both ways must give the same steps and answer, since the grouping of bytes in a pipe
        // carries no meaning.
        for (const bool split : {false, true}) {
            SCOPED_TRACE(std::string(c.agent) + (split ? " byte by byte" : " whole"));
            const auto read = readAll(c.format, split ? byteByByte(recorded) : QList<QByteArray>{recorded});
            EXPECT_EQ(read->steps, c.steps);
            EXPECT_TRUE(read->stream.complete());
            EXPECT_EQ(read->stream.answer(), c.answer);
            EXPECT_EQ(read->stream.failure(), QString());
        }
    }
}

TEST(AgentStream, EndsAndFailures)
{
    // Has no newline, so each case chooses its own line ending or none.
    const QByteArray claudeResult = R"({"type":"result","subtype":"success","is_error":false,"result":"Antwort"})";
    struct Case {
        const char* name;
        AgentStreamFormat format;
        QByteArray text;
        // True once a closing result has been read. Claude's error result counts as one, but a
        // failed Codex turn and a Gemini result with an error status do not.
        bool complete;
        // Set by a line that is not valid JSON, is no object or holds invalid UTF-8. Blank lines,
        // CRLF and fields of an unexpected type don't set it.
        bool malformed;
        // May hold text although the run failed: Gemini's "Teil" stays beside the error message.
        QString answer;
        // For Claude it is filled only when the error result has no text, and then with the
        // subtype; an error text goes into the answer instead.
        QString failure;
    };
    // The cut-off case keeps 40 bytes, ending inside the key "is_error". No newline follows, so
    // only finish() can find the line broken. Where a bad line comes before a good result, the
    // stream must stay incomplete.
    const Case cases[] = {
        {"no result", AgentStreamFormat::claude, R"({"type":"system","subtype":"init"})" "\n", false, false, {}, {}},
        {"nothing at all", AgentStreamFormat::gemini, "", false, false, {}, {}},
        {"result twice: the last counts", AgentStreamFormat::claude,
         claudeResult + "\n" + R"({"type":"result","result":"Zweite"})" + "\n", true, false, "Zweite", {}},
        {"last line without its newline", AgentStreamFormat::claude, claudeResult, true, false, "Antwort", {}},
        {"cut off in the middle of a line", AgentStreamFormat::claude, claudeResult.left(40), false, true, {}, {}},
        {"no JSON", AgentStreamFormat::claude, "Not logged in\n" + claudeResult + "\n", false, true, {}, {}},
        {"JSON but no object", AgentStreamFormat::claude, "[1,2]\n" + claudeResult + "\n", false, true, {}, {}},
        {"invalid UTF-8 in a string", AgentStreamFormat::claude,
         "{\"type\":\"result\",\"result\":\"\xff\xfe\"}\n", false, true, {}, {}},
        {"blank lines and CRLF are no fault", AgentStreamFormat::claude, "\r\n\n" + claudeResult + "\r\n", true, false,
         "Antwort", {}},
        {"fields of the wrong type tell nothing", AgentStreamFormat::claude,
         R"({"type":"assistant","message":{"content":"x"}})" "\n" R"({"type":"assistant","message":[1]})" "\n"
         R"({"type":"result","result":42})" "\n",
         true, false, {}, {}},
        {"Claude's error result is its answer", AgentStreamFormat::claude,
         R"({"type":"result","subtype":"success","is_error":true,"result":"Not logged in · Please run /login"})" "\n",
         true, false, "Not logged in · Please run /login", {}},
        {"Claude's error without a text", AgentStreamFormat::claude,
         R"({"type":"result","subtype":"error_during_execution","is_error":true})" "\n", true, false, {},
         "error_during_execution"},
        {"Codex's failed turn", AgentStreamFormat::codex,
         R"({"type":"turn.started"})" "\n" R"({"type":"turn.failed","error":{"message":"stream disconnected"}})" "\n",
         false, false, {}, "stream disconnected"},
        {"Codex's error event", AgentStreamFormat::codex, R"({"type":"error","message":"Quota exceeded"})" "\n", false,
         false, {}, "Quota exceeded"},
        {"Gemini's failed result", AgentStreamFormat::gemini,
         R"({"type":"message","role":"assistant","content":"Teil"})" "\n"
         R"({"type":"result","status":"error","error":{"type":"FatalAuthenticationError","message":"API key not valid"}})" "\n",
         false, false, "Teil", "API key not valid"},
        {"Gemini's user message is no answer", AgentStreamFormat::gemini,
         R"({"type":"message","role":"user","content":"Frage"})" "\n" R"({"type":"result","status":"success"})" "\n",
         true, false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = readAll(c.format, {c.text});
        EXPECT_EQ(read->stream.complete(), c.complete);
        EXPECT_EQ(read->stream.malformed(), c.malformed);
        // After a malformed line neither text is checked; only the two flags are settled for that
        // case.
        if (!c.malformed) {
            EXPECT_EQ(read->stream.answer(), c.answer);
            EXPECT_EQ(read->stream.failure(), c.failure);
        }
    }
}

// A line at the limit is read; one byte more, however it arrives, and the stream is malformed. A
// flood without newlines is never kept beyond the limit.
TEST(AgentStream, LineLengthIsBounded)
{
    const QByteArray head = R"({"type":"result","result":")";
    const QByteArray tail = "\"}";
    // The limit counts the bytes of the JSON line without its newline. Head and tail take 27 and 2
    // bytes, which leaves lineLimit - 29 for the answer.
    const QByteArray atLimit = head + QByteArray(AgentStream::lineLimit - head.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(atLimit.size(), AgentStream::lineLimit);

    const auto fits = readAll(AgentStreamFormat::claude, {atLimit + "\n"});
    EXPECT_TRUE(fits->stream.complete());
    EXPECT_EQ(fits->stream.answer().size(), AgentStream::lineLimit - head.size() - tail.size());

    const QByteArray beyond = head + QByteArray(AgentStream::lineLimit - head.size() - tail.size() + 1, 'a') + tail;
    // The excess byte must be noticed when the line comes in one piece, in blocks that need not
    // end at the limit, and byte by byte, where the length only adds up across calls.
    for (const qsizetype pieceSize : {beyond.size(), qsizetype(4096), qsizetype(1)}) {
        SCOPED_TRACE(pieceSize);
        QList<QByteArray> pieces;
        // The last block may be shorter, as mid() stops at the end of the data.
        for (qsizetype at = 0; at < beyond.size(); at += pieceSize)
            pieces << beyond.mid(at, pieceSize);
        pieces << "\n";
        const auto read = readAll(AgentStreamFormat::claude, pieces);
        EXPECT_TRUE(read->stream.malformed());
        EXPECT_FALSE(read->stream.complete());
    }

    // 100 MB without a newline, then a result: the result is never read.
    Read flood(AgentStreamFormat::claude);
    const QByteArray mebibyte(1024 * 1024, 'x');
    for (int i = 0; i < 100; ++i)
        flood.stream.read(mebibyte);
    // The leading newline ends the flood, so the result stands on a well-formed line of its own.
    // It must still be ignored, because the stream is already malformed.
    flood.stream.read("\n" R"({"type":"result","result":"spät"})" "\n");
    flood.stream.finish();
    EXPECT_TRUE(flood.stream.malformed());
    EXPECT_EQ(flood.stream.answer(), QString());
}

TEST(AgentStream, NestingIsBounded)
{
    // Makes an event with exactly `depth` levels: nested(3) has the object and "[[]]" inside it.
    // The result field is valid, so nothing but the depth can make the line fail.
    const auto nested = [](int depth) {
        // The event object itself is the first level.
        return R"({"type":"result","result":"tief","extra":)" + QByteArray(depth - 1, '[') + QByteArray(depth - 1, ']')
               + "}\n";
    };
    EXPECT_TRUE(readAll(AgentStreamFormat::claude, {nested(int(base::maxJsonDepth))})->stream.complete());
    // One level too many shows where the bound lies. The very deep lines would exhaust the stack
    // of a parser that recursed once per level without a limit, so they must be refused before
    // that.
    for (const int depth : {int(base::maxJsonDepth) + 1, 100'000, 400'000}) {
        SCOPED_TRACE(depth);
        const auto read = readAll(AgentStreamFormat::claude, {nested(depth)});
        EXPECT_TRUE(read->stream.malformed());
        EXPECT_FALSE(read->stream.complete());
    }
}

TEST(AgentStream, NothingIsReadAfterAMalformedLine)
{
    // The second line is a valid tool call that would report "führt aus: ls" by itself. An empty
    // step list therefore shows that it was skipped, not that it had nothing to tell.
    const auto read = readAll(AgentStreamFormat::claude,
                              {"kaputt\n",
                               R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"ls"}}]}})"
                               "\n"});
    EXPECT_TRUE(read->stream.malformed());
    EXPECT_EQ(read->steps, QStringList());
}

// Whatever an agent passes as a file name or command reaches the chat as one short, plain line.
TEST(AgentStream, StepTextsArePlainAndShort)
{
    struct Case {
        const char* name;
        AgentStreamFormat format;
        QByteArray line;
        QString step;
    };
    const QByteArray longCommand(500, 'm');
    const Case cases[] = {
        {"escape sequences in a file name", AgentStreamFormat::claude,
         R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Edit","input":{"file_path":"/home/anna/projekt/\u001b[31mrot\u001b[0m\u001b]0;Titel\u0007.cpp"}}]}})",
         "bearbeitet rot.cpp"},
        {"line breaks and tabs in a command", AgentStreamFormat::codex,
         R"({"type":"item.started","item":{"id":"i","type":"command_execution","command":"make\n\ttest\r\n  && ls"}})",
         "führt aus: make test && ls"},
        {"bidi override and NUL in a name", AgentStreamFormat::gemini,
         R"({"type":"tool_use","tool_name":"read_file","parameters":{"file_path":"a\u202Egnp.exe\u0000b"}})",
         "liest agnp.exeb"},
        {"a long command is cut", AgentStreamFormat::claude,
         R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":")" + longCommand
             + R"("}}]}})",
         "führt aus: " + QString(80 - 12, u'm') + u'…'},
        {"a path outside the working folder stays whole", AgentStreamFormat::claude,
         R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"file_path":"/home/anna/projekt2/x"}}]}})",
         "liest /home/anna/projekt2/x"},
        {"an unknown tool by its name", AgentStreamFormat::claude,
         R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"mcp__docs__search","input":{}}]}})",
         "nutzt mcp__docs__search"},
        {"a known tool without its subject", AgentStreamFormat::gemini,
         R"({"type":"tool_use","tool_name":"run_shell_command","parameters":{"command":7}})", "nutzt run_shell_command"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = readAll(c.format, {c.line + "\n"});
        // Stops here if the line itself was refused, so that a wrong step below points to the step
        // text and not to the input.
        ASSERT_FALSE(read->stream.malformed());
        // Comparing the whole list also catches a step that is reported twice or split in two.
        EXPECT_EQ(read->steps, QStringList{c.step});
    }
}

} // namespace
