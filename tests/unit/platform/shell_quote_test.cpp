/*
 * Checks how words are quoted for a POSIX shell: first the quoted text itself, then whole command
 * lines, then a real /bin/sh that must hand the same words back.
 */
#include "platform/child_process.h"
#include "platform/shell_quote.h"
#include "qt_printers.h"
#include "run_task.h"

#include <gtest/gtest.h>

using namespace zelvo;
using detail::shCommand;
using detail::shQuote;

TEST(ShellQuote, Words)
{
    const std::pair<QString, QString> cases[] = {
        {"", "''"},
        {"abc", "'abc'"},
        {"it's", "'it'\\''s'"},
        {"''", "''\\'''\\'''"},
        {"$HOME `id` \"q\" \\ \n *", "'$HOME `id` \"q\" \\ \n *'"},
    };
    for (const auto& [word, quoted] : cases)
        EXPECT_EQ(shQuote(word), quoted) << word.toStdString();
}

TEST(ShellQuote, CommandLines)
{
    EXPECT_EQ(shCommand("claude", {"-p", "hi"}), "'claude' '-p' 'hi'");
    EXPECT_EQ(shCommand("codex", {}), "'codex'");
    EXPECT_EQ(shCommand("gemini", {"", "a b"}), "'gemini' '' 'a b'");
}

TEST(ShellQuote, ShellGetsTheWordsBack)
{
    const QStringList words{"", "a b", "it's", "\"x\"", "$HOME", "`id`", "$(id)", "\\", "a\nb", "!x", "~", "*"};
    // printf repeats its format for each further argument, so every word comes back ended by a
    // NUL, which no argument can contain; the line break in "a\nb" is therefore not taken for a
    // separator.
    ProcessSpec spec{"/bin/sh", {"-c", shCommand("printf", QStringList{"%s\\0"} + words)}, {}};
    const std::optional<ProcessResult> result = test::runTask(runProcess(spec));
    ASSERT_TRUE(result);
    QStringList printed = result->standardOutput.split(QChar(0));
    // The NUL after the last word leaves an empty piece at the end of the split.
    printed.removeLast();
    EXPECT_EQ(printed, words);
}
