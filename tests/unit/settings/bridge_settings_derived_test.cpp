/*
 * Checks the values a bridge settings record works out from its plain fields: whether it is
 * provisioned, which API key the chosen backend uses and which tools the permission switches
 * allow. Each case builds a fresh record over an in-memory store, sets fields directly and reads
 * the derived value, so neither load nor save takes part.
 */
#include "memory_secure_store.h"
#include "settings_fields.h"

#include "core/settings/bridge_settings.h"

#include <gtest/gtest.h>

namespace zelvo {
namespace {

using test::MemorySecureStore;
using test::settingsFields;

class BridgeSettingsDerived : public testing::Test {
protected:
    BridgeSettings record() { return BridgeSettings(store, QStringLiteral("https://hs")); }

    // A fixture member, so each test gets a new one and it outlives the records that the test
    // bodies create on it.
    MemorySecureStore store;
};

TEST_F(BridgeSettingsDerived, IsProvisionedNeedsAnAiUserAndANonEmptyToken)
{
    const std::optional<QString> absent;
    // Empty and absent differ for the user id but not for the token: an empty id still counts as
    // present, while an empty token is as good as none.
    const struct {
        std::optional<QString> aiUserId;
        std::optional<QString> token;
        bool provisioned;
    } cases[] = {
        {QStringLiteral("@ai:z"), QStringLiteral("t"), true},
        {QString(), QStringLiteral("t"), true},
        {QStringLiteral("@ai:z"), QString(), false},
        {QStringLiteral("@ai:z"), absent, false},
        {absent, QStringLiteral("t"), false},
        {absent, absent, false},
    };
    for (const auto& c : cases) {
        BridgeSettings settings = record();
        settings.aiUserId = c.aiUserId;
        settings.aiAccessToken = c.token;
        EXPECT_EQ(settings.isProvisioned(), c.provisioned)
            << testing::PrintToString(settingsFields(settings));
    }
}

TEST_F(BridgeSettingsDerived, CurrentApiKeyBelongsToTheSelectedBackend)
{
    const struct {
        BackendKind kind;
        std::optional<QString> BridgeSettings::*field; // null: no key of its own
    } cases[] = {
        {BackendKind::claudeCli, nullptr},
        {BackendKind::codexCli, nullptr},
        {BackendKind::geminiCli, nullptr},
        {BackendKind::anthropicApi, &BridgeSettings::anthropicKey},
        {BackendKind::openAi, &BridgeSettings::openAiKey},
        {BackendKind::gemini, &BridgeSettings::geminiKey},
        {BackendKind::ollama, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(textForm(c.kind).toStdString());
        BridgeSettings settings = record();
        settings.backend = c.kind;
        settings.anthropicKey = QStringLiteral("a");
        settings.openAiKey = QStringLiteral("o");
        settings.geminiKey = QStringLiteral("g");
        // Copied before the setter runs, so it still holds the keys a, o and g; below, just the
        // selected backend's field is changed in it.
        BridgeSettings expected = settings;

        const std::optional<QString> current = settings.currentApiKey();
        settings.setCurrentApiKey(QStringLiteral("neu"));

        if (c.field) {
            EXPECT_EQ(current, expected.*c.field);
            expected.*c.field = QStringLiteral("neu");
        } else {
            EXPECT_EQ(current, std::nullopt);
        }
        // Comparing the whole record also catches a setter that touches a second key, or any key
        // when the backend has none. For openAi the keys must now be a, neu and g; for ollama they
        // must still be a, o and g.
        EXPECT_EQ(settingsFields(settings), settingsFields(expected));
    }
}

TEST_F(BridgeSettingsDerived, CurrentApiKeyCanBeSetAbsent)
{
    BridgeSettings settings = record();
    settings.backend = BackendKind::openAi;
    settings.openAiKey = QStringLiteral("o");

    settings.setCurrentApiKey(std::nullopt);

    // Absent has to stay absent: an optional holding an empty text would not equal nullopt.
    EXPECT_EQ(settings.openAiKey, std::nullopt);
}

TEST_F(BridgeSettingsDerived, CliAllowedToolsFollowThePermissionSwitchesInFixedOrder)
{
    // The order is web, docker, smart home, files, whichever switches are on. fullAccess adds
    // nothing to the list: alone it gives no tools, and with all switches on the same six names
    // appear.
    const struct {
        bool web, docker, smartHome, files, fullAccess;
        QStringList tools;
    } cases[] = {
        {false, false, false, false, false, {}},
        {false, false, false, false, true, {}},
        {true,
         false,
         false,
         true,
         false,
         {QStringLiteral("WebSearch"), QStringLiteral("WebFetch"), QStringLiteral("Edit"),
          QStringLiteral("Write")}},
        {false, true, false, false, false, {QStringLiteral("Bash(docker *)")}},
        {false, false, true, false, false, {QStringLiteral("Bash(curl *)")}},
        {true,
         true,
         true,
         true,
         true,
         {QStringLiteral("WebSearch"), QStringLiteral("WebFetch"), QStringLiteral("Bash(docker *)"),
          QStringLiteral("Bash(curl *)"), QStringLiteral("Edit"), QStringLiteral("Write")}},
    };
    for (const auto& c : cases) {
        BridgeSettings settings = record();
        settings.permWeb = c.web;
        settings.permDocker = c.docker;
        settings.permSmartHome = c.smartHome;
        settings.permFiles = c.files;
        settings.fullAccess = c.fullAccess;
        // List equality includes the order, so the right tools in another sequence fail here.
        EXPECT_EQ(settings.cliAllowedTools(), c.tools)
            << c.tools.join(QLatin1Char(' ')).toStdString();
    }
}

} // namespace
} // namespace zelvo
