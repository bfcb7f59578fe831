#include "run_task.h"
#include "settings_fields.h"

#include "core/errors.h"
#include "settings/bridge_settings.h"
#include "settings/keychain_secure_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

// No Secret Service on the bus: the store must say so at once, in German, without hanging, and
// the settings must still load with their defaults.
namespace zelvo {
namespace {

using test::runTask;
using test::settingsFields;

constexpr std::chrono::seconds limit(20);
const QString homeserver = QStringLiteral("https://matrix.zelvo.test");
const QString secretValue = QStringLiteral("geheim-4711");

TEST(KeychainAbsent, EveryOperationFailsWithAGermanMessage)
{
    KeychainSecureStore store;
    const struct {
        const char* operation;
        std::function<void()> run;
        QString messageStart;
    } cases[] = {
        {"read", [&] { runTask(store.read(QStringLiteral("test_item")), limit); },
         QStringLiteral("Schlüsselbund nicht lesbar: ")},
        {"write", [&] { runTask(store.write(QStringLiteral("test_item"), secretValue), limit); },
         QStringLiteral("Speichern im Schlüsselbund fehlgeschlagen: ")},
        {"remove", [&] { runTask(store.remove(QStringLiteral("test_item")), limit); },
         QStringLiteral("Löschen aus dem Schlüsselbund fehlgeschlagen: ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        try {
            c.run();
            ADD_FAILURE() << "no error";
        } catch (const GeneralError& error) {
            EXPECT_TRUE(error.message().startsWith(c.messageStart)) << error.what();
            EXPECT_FALSE(error.message().contains(secretValue));
        }
    }
}

TEST(KeychainAbsent, SettingsLoadWithDefaultsAndSaveFails)
{
    KeychainSecureStore store;

    BridgeSettings settings = runTask(BridgeSettings::load(store, homeserver), limit);

    EXPECT_EQ(settingsFields(settings), settingsFields(BridgeSettings(store, homeserver)));
    settings.aiAccessToken = secretValue;
    EXPECT_THROW(runTask(settings.save(), limit), GeneralError);
}

} // namespace
} // namespace zelvo
