#include "unusable_keychain_checks.h"

#include "core/settings/keychain_secure_store.h"

// No Secret Service on the bus: the store must say so at once, in German, without hanging, and
// the settings must still load with their defaults.
namespace zelvo {
namespace {

using test::expectKeychainFailure;
using test::keychainLimit;
using test::keychainSecret;
using test::runTask;

TEST(KeychainAbsent, EveryOperationFailsWithAGermanMessage)
{
    KeychainSecureStore store;
    const struct {
        const char* operation;
        std::function<void()> run;
        QString messageStart;
    } cases[] = {
        {"read", [&] { runTask(store.read(QStringLiteral("test_item")), keychainLimit); },
         QStringLiteral("Schlüsselbund nicht lesbar: ")},
        {"write", [&] { runTask(store.write(QStringLiteral("test_item"), keychainSecret), keychainLimit); },
         QStringLiteral("Speichern im Schlüsselbund fehlgeschlagen: ")},
        {"remove", [&] { runTask(store.remove(QStringLiteral("test_item")), keychainLimit); },
         QStringLiteral("Löschen aus dem Schlüsselbund fehlgeschlagen: ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        expectKeychainFailure(c.run, c.messageStart);
    }
}

TEST(KeychainAbsent, SettingsLoadWithDefaultsAndSaveFails)
{
    KeychainSecureStore store;
    test::expectDefaultsLoadAndSaveFails(store, keychainSecret);
}

} // namespace
} // namespace zelvo
