#pragma once

#include "matrix/crypto/olm_session.h"
#include "matrix/crypto/own_device.h"
#include "matrix/store/crypto_store.h"
#include "matrix/store/device_key_store.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace matrix::crypto {

// What a to-device Olm message carried, after its checks passed.
struct OlmPayload {
    std::string senderKey;     // the sending device's curve25519 key
    std::string senderEd25519; // the ed25519 key the sender claims for its device
    nlohmann::json payload;    // {"type", "content", "sender", "recipient", …}
};

// Pairwise Olm messages between this device and others, with the sessions kept in the store.
class OlmChannel {
public:
    OlmChannel(OwnDevice& device, Store& store) : device_(device), cryptoStore_(store), deviceKeyStore_(store) {}

    // A to-device m.room.encrypted event for this device, decrypted. Absent when it is not Olm, not
    // meant for this device, undecryptable with any session (a wedged or unknown session), or when the
    // payload's sender, recipient or keys do not match the envelope.
    std::optional<OlmPayload> receive(const nlohmann::json& event);
    // Told the envelope's sender and curve25519 key of each message that no session could decrypt.
    void onUndecryptable(std::function<void(const QString& sender, const std::string& senderKey)> handler)
    {
        undecryptable_ = std::move(handler);
    }

    // The stored session with the device of that curve25519 key used last; absent when none.
    std::optional<Session> sessionWith(const std::string& curveKey) const;
    // The to-device content that carries (type, content) to `device` over `session`, which is saved.
    nlohmann::json encryptFor(Session& session, const StoredDevice& device, const std::string& type,
                              const nlohmann::json& content);
    void saveSession(const std::string& curveKey, const Session& session);

private:
    std::optional<std::string> decrypt_(const std::string& senderKey, const OlmMessage& message);
    bool payloadMatches_(const nlohmann::json& payload, const std::string& sender, const std::string& senderKey) const;

    OwnDevice& device_;
    CryptoStore cryptoStore_;
    DeviceKeyStore deviceKeyStore_;
    std::function<void(const QString&, const std::string&)> undecryptable_;
};

} // namespace matrix::crypto
