/*
 * Checks how a key is laid out for reading: groups of four characters, four groups to a line,
 * nothing trailing.
 */
#include "gui/ui/key_fingerprint.h"

#include "qt_printers.h"

#include <gtest/gtest.h>

using namespace zelvo;

namespace {

TEST(KeyFingerprintTest, GroupsOfFourFourToALine)
{
    struct Case {
        const char* key;
        const char* shown;
    };
    // 43 characters split into 16, 16 and 11, the last line being 4+4+3; a 17th character opens a
    // second line, while 16 end without a line break.
    const Case cases[] = {
        // An ed25519 key: 43 characters, three lines, the last group short.
        {"nW4m8Jq0+ZkP2xYv7bR1sT3uLd9eHf6gAa5cCiE/oKw",
         "nW4m 8Jq0 +ZkP 2xYv\n7bR1 sT3u Ld9e Hf6g\nAa5c CiE/ oKw"},
        {"abcdefghijklmnop", "abcd efgh ijkl mnop"},
        {"abcdefghijklmnopq", "abcd efgh ijkl mnop\nq"},
        {"abcd", "abcd"},
        {"abcde", "abcd e"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(keyFingerprint(QString::fromLatin1(c.key)), QString::fromLatin1(c.shown));
    }
}

} // namespace
