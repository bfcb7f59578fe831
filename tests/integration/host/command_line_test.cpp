/*
 * Runs a table of argument lists through commandLineAnswer and checks which of them get a text
 * back. No answer stands for a normal start, so the help and version options have to be recognised
 * without catching arguments that belong to Qt.
 */
#include "command_line.h"

#include <gtest/gtest.h>

namespace zelvo {
namespace {

const QString version = QStringLiteral("ZELVO AI Rivuvu " ZELVO_VERSION "\n");

TEST(CommandLine, AnswersHelpAndVersionAndLeavesTheRestToQt)
{
    enum Answer { starts, help, versionText };
    const std::pair<QStringList, Answer> cases[] = {
        {{"zelvo-ai-rivuvu"}, starts},
        {{"zelvo-ai-rivuvu", "--version"}, versionText},
        {{"zelvo-ai-rivuvu", "-v"}, versionText},
        {{"zelvo-ai-rivuvu", "--help"}, help},
        {{"zelvo-ai-rivuvu", "-h"}, help},
        {{"zelvo-ai-rivuvu", "-platform", "offscreen", "--version"}, versionText},
        // Qt's single-dash words hold the letters of our short options.
        {{"zelvo-ai-rivuvu", "-platform", "offscreen"}, starts},
        {{"zelvo-ai-rivuvu", "-reverse"}, starts},
        {{"zelvo-ai-rivuvu", "-stylesheet", "a.qss"}, starts},
        {{"zelvo-ai-rivuvu", "-session", "1a2b"}, starts},
    };
    for (const auto& [arguments, expected] : cases) {
        const std::optional<QString> answer = commandLineAnswer(arguments);
        const std::string label = arguments.join(' ').toStdString();
        switch (expected) {
        case starts:
            EXPECT_FALSE(answer) << label;
            break;
        case versionText:
            // Comparing the optional with a plain string also fails when there is no answer, so
            // this case needs no presence check of its own.
            EXPECT_EQ(answer, version) << label;
            break;
        case help:
            // ASSERT stops here if the answer is missing, because the checks below dereference it.
            ASSERT_TRUE(answer) << label;
            EXPECT_TRUE(answer->startsWith("Aufruf: zelvo-ai-rivuvu [Option]\n")) << label;
            EXPECT_TRUE(answer->contains("\n  -h, --help        Zeigt diese Hilfe an.\n")) << label;
            EXPECT_TRUE(answer->contains("\n  -v, --version     Zeigt die Version an.\n")) << label;
            break;
        }
    }
}

} // namespace
} // namespace zelvo
