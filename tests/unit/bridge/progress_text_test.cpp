/*
 * Checks the German status lines shown while a run works and after it ends. Durations are tested
 * on their own first, since the other lines embed them. The remaining tests build whole lines from
 * a kind, a time, a step number and the step's text, and compare them with literal expectations or
 * look at each character. A step's text may hold anything, so length, control characters and
 * surrogate pairs get a test of their own.
 */
#include "core/bridge/progress_text.h"

#include "qt_printers.h"

#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::detail;
using std::chrono::milliseconds;

namespace {

TEST(ProgressTextTest, DurationsReadAsSecondsAndMinutes)
{
    // Times round to the nearest second before they are split: 4999 ms gives 5 s, and 59999 ms
    // gives 60 s and so "1 min", not "60 s". A part of zero seconds is left out after minutes,
    // there is no hour unit (3725 s is 62 min 5 s), and a negative time reads as zero.
    const struct {
        qint64 ms;
        const char* expected;
    } cases[] = {
        {0, "0 s"}, {499, "0 s"}, {4999, "5 s"}, {5000, "5 s"}, {59499, "59 s"}, {59999, "1 min"}, {60000, "1 min"},
        {72000, "1 min 12 s"}, {180000, "3 min"}, {3725000, "62 min 5 s"}, {-4000, "0 s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(germanDuration(milliseconds(c.ms)), QString::fromUtf8(c.expected)) << c.ms;
}

TEST(ProgressTextTest, EachStateOfTheRunHasItsLine)
{
    const QString step = QStringLiteral("bearbeitet src/main.cpp");
    // A step number of 0 leaves the step part out. A step whose text has nothing visible keeps its
    // number but loses the colon, and a count of 1 takes the singular "Schritt".
    const struct {
        const char* name;
        QString text;
        const char* expected;
    } cases[] = {
        {"agent, no step yet", workingText(ProgressKind::agent, milliseconds(5000), 0, {}), "⏳ Arbeitet seit 5 s"},
        {"agent with a step", workingText(ProgressKind::agent, milliseconds(42000), 5, step),
         "⏳ Arbeitet seit 42 s — Schritt 5: bearbeitet src/main.cpp"},
        {"a step of nothing but controls", workingText(ProgressKind::agent, milliseconds(7000), 2, "\n\t\u200B"),
         "⏳ Arbeitet seit 7 s — Schritt 2"},
        {"a request waited for", workingText(ProgressKind::request, milliseconds(12000), 0, {}),
         "⏳ Wartet seit 12 s auf die Antwort"},
        {"finished with steps", finishedText(milliseconds(72000), 9), "✅ Fertig nach 1 min 12 s, 9 Schritte"},
        {"finished with one step", finishedText(milliseconds(6000), 1), "✅ Fertig nach 6 s, 1 Schritt"},
        {"finished without steps", finishedText(milliseconds(6000), 0), "✅ Fertig nach 6 s"},
        {"failed", failedText(milliseconds(8000)), "❌ Fehlgeschlagen nach 8 s"},
        {"stopped", stoppedText(milliseconds(37000)), "⏹️ Abgebrochen nach 37 s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, QString::fromUtf8(c.expected)) << c.name;
}

// An agent's step is its own making: however long or odd, the line stays one short line, and a cut never
// leaves half of a character pair behind.
TEST(ProgressTextTest, AStepStaysOneShortLine)
{
    const QString huge = QStringLiteral("bearbeitet ") + QString(100 * 1024, QLatin1Char('x'));
    // Holds paragraph breaks, U+2028, the bidi override U+202E and a carriage return, which
    // together cover the three character categories refused below.
    const QString shaped = QStringLiteral("führt aus\n\n**fett**\u2028@room\u202Eumgedreht\r");
    const QString face = QStringLiteral("😀");
    // 119 units and a two-unit emoji make 121, one over the limit of 120. A plain cut at 120 would
    // keep only the high surrogate.
    const QString pairAcrossCut = QString(119, QLatin1Char('a')) + face;
    for (const QString& step : {huge, shaped, pairAcrossCut}) {
        const QString text = workingText(ProgressKind::agent, milliseconds(9000), 3, step);
        const QString prefix = QStringLiteral("⏳ Arbeitet seit 9 s — Schritt 3: ");
        // Must stop the test on failure, because the step is taken as whatever follows the
        // prefix's length.
        ASSERT_TRUE(text.startsWith(prefix)) << text.toStdString();
        const QString shown = text.mid(prefix.size());
        EXPECT_LE(shown.size(), 120);
        for (const QChar c : shown) {
            EXPECT_NE(c.category(), QChar::Other_Control) << text.toStdString();
            EXPECT_NE(c.category(), QChar::Other_Format) << text.toStdString();
            EXPECT_NE(c.category(), QChar::Separator_Line) << text.toStdString();
        }
        EXPECT_FALSE(shown.back().isHighSurrogate()) << text.toStdString();
    }
    // The whole pair is dropped, leaving 119 units, and no ellipsis marks the cut.
    EXPECT_EQ(workingText(ProgressKind::agent, milliseconds(9000), 3, pairAcrossCut),
              QStringLiteral("⏳ Arbeitet seit 9 s — Schritt 3: ") + QString(119, QLatin1Char('a')));
}

} // namespace
