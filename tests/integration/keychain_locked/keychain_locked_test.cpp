#include "unusable_keychain_checks.h"

#include "core/settings/keychain_secure_store.h"

// A Secret Service that answers but has no usable keyring (nobody can be asked to create or
// unlock one): reads find nothing, writes fail in German, and nothing waits for a prompt.
namespace zelvo {
namespace {

using test::keychainLimit;
using test::runTask;

TEST(KeychainLocked, ReadsFindNothingAndRemovingIsNoError)
{
    KeychainSecureStore store;

    EXPECT_EQ(runTask(store.read(QStringLiteral("test_item")), keychainLimit), std::nullopt);
    EXPECT_NO_THROW(runTask(store.remove(QStringLiteral("test_item")), keychainLimit));
}

TEST(KeychainLocked, WriteFailsWithAGermanMessageWithoutTheValue)
{
    KeychainSecureStore store;
    test::expectKeychainFailure(
        [&] { runTask(store.write(QStringLiteral("test_item"), test::keychainSecret), keychainLimit); },
        QStringLiteral("Speichern im Schlüsselbund fehlgeschlagen: "));
}

TEST(KeychainLocked, SettingsLoadWithDefaultsAndSaveFails)
{
    KeychainSecureStore store;
    test::expectDefaultsLoadAndSaveFails(store, std::nullopt);
}

} // namespace
} // namespace zelvo
