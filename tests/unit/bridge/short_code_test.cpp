/*
 * Checks the two-letter code of each backend kind; the command-line and API backends of one maker
 * share a code.
 */
#include "core/bridge/short_code.h"

#include <gtest/gtest.h>

using namespace zelvo;

namespace {

TEST(ShortCodeTest, NamesTheMakerOfEachBackendKind)
{
    const std::pair<BackendKind, const char*> table[] = {
        {BackendKind::claudeCli, "CL"}, {BackendKind::codexCli, "CG"}, {BackendKind::geminiCli, "GE"},
        {BackendKind::anthropicApi, "CL"}, {BackendKind::openAi, "CG"}, {BackendKind::gemini, "GE"},
        {BackendKind::ollama, "OL"},
    };
    // A kind added to allBackendKinds without a row here fails at this point.
    ASSERT_EQ(std::size(table), allBackendKinds.size());
    for (const auto& [kind, code] : table)
        EXPECT_EQ(shortCode(kind), QString::fromLatin1(code)) << textForm(kind).toStdString();
}

} // namespace
