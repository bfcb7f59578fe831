#pragma once

#include "matrix/device_identity.h"
#include "matrix/store/device_key_store.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace matrix::crypto {

// The public ed25519 key of a cross-signing key object of `userId` made for `usage` ("master",
// "self_signing", "user_signing"); absent when the object names another user or usage, or holds other
// than exactly one ed25519 key, or that key is not 32 bytes in unpadded base64.
std::optional<std::string> crossSigningPublicKey(const nlohmann::json& key, const std::string& userId,
                                                 const char* usage);

// Takes the cross-signing keys of `userId` from a keys/query answer into the store. The first master key
// seen is pinned; a different one later (or none where one was pinned) marks the identity as changed and
// leaves the pin as it was, so no device signed by the new keys is trusted until the change is accepted.
// The pinned key served again ends the change.
void updateIdentity(DeviceKeyStore& store, const QString& userId, const nlohmann::json& answer);

// Whether the identity of `userId` changed since it was pinned.
bool identityChanged(const DeviceKeyStore& store, const QString& userId);
// The pinned and the served master key of `userId` while the identity is changed.
std::optional<IdentityChange> identityChange(const DeviceKeyStore& store, const QString& userId);

// Pins `masterKey` — the key the user was shown and confirmed — when it is the master key keys/query
// served last. False, pinning nothing, when the identity did not change or the server serves another
// key by now or none: no served key is ever a new identity, and its user stays untrusted until one is
// served and confirmed. False too for a user who was verified: only a new verification replaces a
// verified identity.
bool acceptServedIdentity(DeviceKeyStore& store, const QString& userId, const QString& masterKey);

// Pins `masterKey` as the user's verified identity — an interactive verification vouched for it — when
// it is the master key keys/query served last (the one the verification began with); false, changing
// nothing, when the server serves another one by now or none.
bool recordVerifiedIdentity(DeviceKeyStore& store, const QString& userId, const QString& masterKey);

// How the pinned identity of `userId` came to be trusted.
IdentityTrust identityTrust(const DeviceKeyStore& store, const QString& userId);

} // namespace matrix::crypto
