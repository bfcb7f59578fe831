#pragma once

#include <QString>

#include <optional>

namespace matrix {

// One device's identity as the homeserver serves it.
struct DeviceIdentity {
    QString userId;
    QString deviceId;
    // The name its user gave it, as keys/query served it; empty when none.
    QString displayName;

    bool operator==(const DeviceIdentity&) const = default;
};

// A user's cross-signing identity that is no longer the pinned one: the master key pinned on first
// sight and the one the homeserver serves now (absent: it serves none that could be pinned). Keys are
// unpadded base64 ed25519 keys.
struct IdentityChange {
    QString pinnedMaster;
    std::optional<QString> servedMaster;

    bool operator==(const IdentityChange&) const = default;
};

// How the client came to trust a user's cross-signing identity (its pinned master key).
enum class IdentityTrust {
    none,     // nothing pinned: the user has no cross-signing identity, or none was seen yet
    firstUse, // the master key seen first is pinned; nobody compared it
    verified, // the pinned master key was verified interactively (Verifier): a change of it needs a new
              // verification, accepting the served key instead (Client::acceptNewIdentity) is refused
};

} // namespace matrix
