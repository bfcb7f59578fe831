#pragma once

#include "run_task.h"
#include "settings_fields.h"

#include "common/errors.h"
#include "core/settings/bridge_settings.h"
#include "core/settings/secure_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

namespace zelvo::test {

// Checks shared by the tests of a keychain that cannot keep secrets. Every call is bounded, so a
// keychain waiting for a prompt fails the test instead of hanging it.
inline constexpr std::chrono::seconds keychainLimit(20);
inline const QString keychainSecret = QStringLiteral("geheim-4711");

// `operation` must fail with a message that starts with `messageStart` and does not give away the secret.
inline void expectKeychainFailure(const std::function<void()>& operation, const QString& messageStart)
{
    try {
        operation();
        ADD_FAILURE() << "no error";
    } catch (const GeneralError& error) {
        EXPECT_TRUE(error.message().startsWith(messageStart)) << error.what();
        EXPECT_FALSE(error.message().contains(keychainSecret));
    }
}

// Settings load from `store` with their defaults, and saving them (with that AI token, when given) fails.
inline void expectDefaultsLoadAndSaveFails(SecureStore& store, std::optional<QString> aiAccessToken)
{
    const QString homeserver = QStringLiteral("https://matrix.zelvo.test");
    BridgeSettings settings = runTask(BridgeSettings::load(store, homeserver), keychainLimit);

    EXPECT_EQ(settingsFields(settings), settingsFields(BridgeSettings(store, homeserver)));
    if (aiAccessToken)
        settings.aiAccessToken = *aiAccessToken;
    EXPECT_THROW(runTask(settings.save(), keychainLimit), GeneralError);
}

} // namespace zelvo::test
