#include "run_task.h"
#include "settings_fields.h"

#include "core/errors.h"
#include "settings/bridge_settings.h"
#include "settings/keychain_secure_store.h"

#include <gtest/gtest.h>

#include <chrono>

// A Secret Service that answers but has no usable keyring (nobody can be asked to create or
// unlock one): reads find nothing, writes fail in German, and nothing waits for a prompt.
namespace zelvo {
namespace {

using test::runTask;
using test::settingsFields;

constexpr std::chrono::seconds limit(20);
const QString homeserver = QStringLiteral("https://matrix.zelvo.test");
const QString secretValue = QStringLiteral("geheim-4711");

TEST(KeychainLocked, ReadsFindNothingAndRemovingIsNoError)
{
    KeychainSecureStore store;

    EXPECT_EQ(runTask(store.read(QStringLiteral("test_item")), limit), std::nullopt);
    EXPECT_NO_THROW(runTask(store.remove(QStringLiteral("test_item")), limit));
}

TEST(KeychainLocked, WriteFailsWithAGermanMessageWithoutTheValue)
{
    KeychainSecureStore store;
    try {
        runTask(store.write(QStringLiteral("test_item"), secretValue), limit);
        ADD_FAILURE() << "no error";
    } catch (const GeneralError& error) {
        EXPECT_TRUE(error.message().startsWith(
            QStringLiteral("Speichern im Schlüsselbund fehlgeschlagen: ")))
            << error.what();
        EXPECT_FALSE(error.message().contains(secretValue));
    }
}

TEST(KeychainLocked, SettingsLoadWithDefaultsAndSaveFails)
{
    KeychainSecureStore store;

    BridgeSettings settings = runTask(BridgeSettings::load(store, homeserver), limit);

    EXPECT_EQ(settingsFields(settings), settingsFields(BridgeSettings(store, homeserver)));
    EXPECT_THROW(runTask(settings.save(), limit), GeneralError);
}

} // namespace
} // namespace zelvo
