#pragma once

#include "matrix/store/store.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace matrix::crypto {

// The public ed25519 key of a cross-signing key object of `userId` made for `usage` ("master",
// "self_signing", "user_signing"); absent when the object names another user or usage, or holds other
// than exactly one ed25519 key.
std::optional<std::string> crossSigningPublicKey(const nlohmann::json& key, const std::string& userId,
                                                 const char* usage);

// Takes the cross-signing keys of `userId` from a keys/query answer into the store. The first master key
// seen is pinned; a different one later (or none where one was pinned) marks the identity as changed and
// leaves the pin as it was, so no device signed by the new keys is trusted until the change is accepted.
void updateIdentity(Store& store, const QString& userId, const nlohmann::json& answer);

// Whether the identity of `userId` changed since it was pinned.
bool identityChanged(const Store& store, const QString& userId);

// Pins the master key keys/query served last (none: the user is back to devices that sign themselves).
void acceptServedIdentity(Store& store, const QString& userId);

} // namespace matrix::crypto
