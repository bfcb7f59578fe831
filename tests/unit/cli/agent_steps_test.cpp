/*
 * Checks the text that describes one agent step. stepText turns arbitrary text into one bounded
 * line, and subjectStep joins a verb with its subject, shortening paths inside the working folder.
 */
#include "core/backends/agent_steps.h"
#include "qt_printers.h"

#include <gtest/gtest.h>

using namespace zelvo;

namespace {

TEST(AgentSteps, StepTextIsOnePlainLineOfAtMostEightyCharacters)
{
    const QString emoji = QStringLiteral("🎉");  // two UTF-16 units
    struct Case {
        const char* name;
        QString text;
        QString shown;
    };
    // Runs of white space, U+2028 among them, become one blank, while other controls vanish
    // without a gap and escape sequences go with their content. The ellipsis counts towards the
    // 80: 81 units become 79 and the mark. With 78 units before an emoji, a cut at 79 would split
    // the pair, so 78 and the mark remain; with 77, the emoji still fits and the result is exactly
    // 80.
    const Case cases[] = {
        {"plain", "liest README.md", "liest README.md"},
        {"white space runs, at the ends too", "  a \n\n b\t\u2028c  ", "a b c"},
        {"C0, DEL and C1 controls", QString("a\x01" "b\x7f" "c") + QChar(0x80) + "d", "abcd"},
        {"colours and titles", "\x1b[1;31mrot\x1b[0m \x1b]0;Titel\x07gut", "rot gut"},
        {"bidi controls and zero-width marks", QString("a") + QChar(0x202E) + "b" + QChar(0x200B) + "c", "abc"},
        {"exactly the limit", QString(80, u'x'), QString(80, u'x')},
        {"one beyond it", QString(81, u'x'), QString(79, u'x') + u'…'},
        {"never half a character", QString(78, u'x') + emoji + "yyy", QString(78, u'x') + u'…'},
        {"emoji before the cut kept whole", QString(77, u'x') + emoji + "yyy", QString(77, u'x') + emoji + u'…'},
        {"nothing shown", "\x1b[2J\n\t", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString shown = stepText(c.text);
        EXPECT_EQ(shown, c.shown);
        EXPECT_LE(shown.size(), stepTextLimit);
    }
    // A megabyte of subject costs no more than its first characters.
    EXPECT_EQ(stepText(QString(1024 * 1024, u'z')).size(), stepTextLimit);
}

TEST(AgentSteps, SubjectsInsideTheWorkingFolderAreRelative)
{
    // Only a path that goes on after the folder and a slash is shortened. The folder itself would
    // otherwise leave an empty subject, and "/home/anna/projektx/a" merely begins with the same
    // characters. Without a working folder the path stays absolute.
    const QString dir = "/home/anna/projekt";
    EXPECT_EQ(subjectStep("bearbeitet ", dir + "/src/main.cpp", dir), "bearbeitet src/main.cpp");
    EXPECT_EQ(subjectStep("listet ", dir, dir), "listet " + dir);
    EXPECT_EQ(subjectStep("listet ", dir + "/", dir), "listet " + dir + "/");
    EXPECT_EQ(subjectStep("liest ", dir + "x/a", dir), "liest " + dir + "x/a");
    EXPECT_EQ(subjectStep("liest ", dir + "/a", QString()), "liest " + dir + "/a");
}

} // namespace
