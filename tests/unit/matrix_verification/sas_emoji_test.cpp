#include "base/bounded_json.h"
#include "matrix/crypto/verification/sas_emoji.h"

#include <QFile>

#include <gtest/gtest.h>

namespace matrix::crypto {
namespace {

// The compiled table is the reference file beside it, entry by entry: the symbol, the English
// description and the German translation, in the order the numbers give.
TEST(SasEmoji, TableIsTheReferenceFile)
{
    QFile file(QStringLiteral(ZELVO_SOURCE_DIR "/matrix/crypto/verification/sas-emoji.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const nlohmann::json reference = base::parseJson(file.readAll().toStdString());
    ASSERT_TRUE(reference.is_array());
    ASSERT_EQ(reference.size(), sasEmojiTable().size());
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const nlohmann::json& entry = reference[i];
        const SasEmoji& compiled = sasEmojiTable()[i];
        EXPECT_EQ(entry.at("number"), i);
        EXPECT_EQ(entry.at("emoji"), compiled.symbol) << i;
        EXPECT_EQ(entry.at("description"), compiled.description) << i;
        EXPECT_EQ(entry.at("translated_descriptions").at("de"), compiled.germanName) << i;
    }
}

} // namespace
} // namespace matrix::crypto
