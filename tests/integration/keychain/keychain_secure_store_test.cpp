/*
 * Exercises KeychainSecureStore against a working keychain, first with single items and then
 * through BridgeSettings. The fixture turns the store's tasks into blocking calls with a time
 * limit, so the tests read as plain sequences. Each test uses item names of its own, because the
 * items live outside the process and are shared by all store objects.
 */
#include "run_task.h"
#include "settings_fields.h"

#include "core/settings/bridge_settings.h"
#include "core/settings/keychain_secure_store.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zelvo {
namespace {

using test::fillAllFields;
using test::runTask;
using test::settingsFields;

// Upper bound for one keychain operation, so a keychain that does not answer fails the test
// instead of blocking it.
constexpr std::chrono::seconds limit(20);
const QString homeserver = QStringLiteral("https://matrix.zelvo.test");

class KeychainStore : public testing::Test {
protected:
    std::optional<QString> read(const QString& key) { return runTask(store.read(key), limit); }
    void write(const QString& key, const QString& value)
    {
        runTask(store.write(key, value), limit);
    }
    void remove(const QString& key) { runTask(store.remove(key), limit); }

    KeychainSecureStore store;
};

TEST_F(KeychainStore, WriteReadOverwriteRemove)
{
    const QString key = QStringLiteral("test_write_read");

    // Needs a keychain without this item. The remove at the end restores that state for the next
    // run.
    EXPECT_EQ(read(key), std::nullopt);
    write(key, QStringLiteral("eins"));
    EXPECT_EQ(read(key), QStringLiteral("eins"));
    write(key, QStringLiteral("zwei"));
    EXPECT_EQ(read(key), QStringLiteral("zwei"));
    remove(key);
    EXPECT_EQ(read(key), std::nullopt);
    EXPECT_NO_THROW(remove(key)) << "removing a missing item is no error";
}

TEST_F(KeychainStore, EmptyValueIsPresentNotAbsent)
{
    const QString key = QStringLiteral("test_empty");

    write(key, QString());

    const std::optional<QString> value = read(key);
    ASSERT_TRUE(value.has_value());
    // QString() equals any empty string, null or not, so what counts is the presence checked
    // above.
    EXPECT_EQ(*value, QString());
}

TEST_F(KeychainStore, ItemsAreKeptApart)
{
    write(QStringLiteral("test_apart_a"), QStringLiteral("a"));
    write(QStringLiteral("test_apart_b"), QStringLiteral("b"));
    remove(QStringLiteral("test_apart_a"));

    EXPECT_EQ(read(QStringLiteral("test_apart_a")), std::nullopt);
    EXPECT_EQ(read(QStringLiteral("test_apart_b")), QStringLiteral("b"));
}

TEST_F(KeychainStore, TextsSurviveUnchanged)
{
    const QString values[] = {
        QStringLiteral("äöüß ÄÖÜ"),
        QStringLiteral("„Zitat“ — 🦀 ✅"),
        QStringLiteral("{\"json\":\"mit \\\"Escapes\\\"\",\n\"zeile\":2}\t"),
        QString(4000, QLatin1Char('x')),
    };
    // All values go to the same item, so each round also overwrites the previous text, including
    // the step to 4000 characters.
    for (const QString& value : values) {
        // Names the failing value in the output, cut to 40 characters because of the long one.
        SCOPED_TRACE(value.left(40).toStdString());
        write(QStringLiteral("test_text"), value);
        EXPECT_EQ(read(QStringLiteral("test_text")), value);
    }
}

TEST_F(KeychainStore, BridgeSettingsRoundTrip)
{
    BridgeSettings saved(store, homeserver);
    fillAllFields(saved);
    // Present but empty, unlike a key that was never set. Saving has to treat the two alike.
    saved.openAiKey = QString();
    runTask(saved.save(), limit);

    BridgeSettings loaded = runTask(BridgeSettings::load(store, homeserver), limit);

    saved.openAiKey.reset(); // an empty key is deleted, so it comes back absent
    EXPECT_EQ(settingsFields(loaded), settingsFields(saved));
    EXPECT_TRUE(loaded.isProvisioned());

    runTask(loaded.clearIdentity(), limit);
    const BridgeSettings cleared = runTask(BridgeSettings::load(store, homeserver), limit);

    EXPECT_EQ(read(QStringLiteral("zelvo_bridge_ai_token")), std::nullopt);
    // clearIdentity() must change the object in memory as well as the keychain: the fields still
    // held in `loaded` are compared with a fresh load.
    EXPECT_EQ(settingsFields(cleared), settingsFields(loaded));
    EXPECT_FALSE(cleared.isProvisioned());
    // Only the identity goes. The API key entered by the user survives.
    EXPECT_EQ(cleared.anthropicKey, saved.anthropicKey);
}

} // namespace
} // namespace zelvo
