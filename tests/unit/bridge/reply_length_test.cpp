/*
 * Checks how a reply is cut to 30720 UTF-16 units. The note is appended after the cut, so a
 * shortened reply is longer than the limit by the note's length. Text that fits comes back
 * unchanged.
 */
#include "core/bridge/reply_length.h"

#include <gtest/gtest.h>

using namespace zelvo::detail;

namespace {

// Written out here instead of taken from the header, so that a changed wording there fails the
// last test.
const QString note = QStringLiteral("\n\n[... gekürzt — Output war zu lang für eine Matrix-Nachricht]");
const QString face = QStringLiteral("😀"); // one character, two UTF-16 units

struct CutCase {
    const char* name;
    QString text;
    QString expected;
};

TEST(ReplyLengthTest, CutsOnlyWhatDoesNotFitAndNeverHalvesACharacter)
{
    const QString full(30720, QLatin1Char('a'));
    const CutCase cases[] = {
        {"empty", QString(), QString()},
        {"short", QStringLiteral("Hallo"), QStringLiteral("Hallo")},
        {"exactly the limit", full, full},
        {"one unit over", full + QLatin1Char('b'), full + note},
        {"far over", QString(100000, QLatin1Char('x')), QString(30720, QLatin1Char('x')) + note},
        // The pair takes units 30720 and 30721 (1-based): cutting at 30720 would leave its first half.
        {"pair across the cut", QString(30719, QLatin1Char('a')) + face + QLatin1Char('z'),
         QString(30719, QLatin1Char('a')) + note},
        {"pair ending at the cut", QString(30718, QLatin1Char('a')) + face + QLatin1Char('z'),
         QString(30718, QLatin1Char('a')) + face + note},
        {"pair at the limit is kept whole", QString(30718, QLatin1Char('a')) + face,
         QString(30718, QLatin1Char('a')) + face},
    };
    for (const CutCase& c : cases) {
        const QString cut = cutToReplyLength(c.text);
        EXPECT_EQ(cut.size(), c.expected.size()) << c.name;
        // Comparing inside EXPECT_TRUE reports just the case name; EXPECT_EQ would print both
        // strings of some 30,000 units.
        EXPECT_TRUE(cut == c.expected) << c.name;
    }
}

TEST(ReplyLengthTest, NoteIsTheFixedText)
{
    EXPECT_EQ(cutNote, note);
    EXPECT_EQ(maxReplyUnits, 30720);
}

} // namespace
