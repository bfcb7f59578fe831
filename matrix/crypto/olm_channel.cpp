/*
 * Decrypts Olm events sent to this device and encrypts content for other devices. An incoming
 * event passes the envelope checks in receive, then decrypt_ tries the stored sessions and, for a
 * pre-key message, a new one; payloadMatches_ finally compares the decrypted payload with the
 * envelope. Sessions are loaded from the store as copies, so each successful encryption or
 * decryption is followed by saveSession. Outgoing messages take a session from the caller, for
 * instance one from sessionWith, and go through encryptFor.
 */
#include "matrix/crypto/olm_channel.h"

#include "matrix/crypto/crypto_error.h"
#include "matrix/crypto/crypto_log.h"
#include "matrix/crypto/device_keys.h"
#include "base/bounded_json.h"

#include <QDateTime>

namespace matrix::crypto {
namespace {

// A missing member and one that is not a string both give an empty string, which callers treat as
// absent.
std::string stringAt(const nlohmann::json& json, const char* key)
{
    const auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string ed25519Of(const nlohmann::json& payload, const char* member)
{
    const auto keys = payload.find(member);
    return keys != payload.end() && keys->is_object() ? stringAt(*keys, "ed25519") : std::string();
}

} // namespace

std::optional<OlmPayload> OlmChannel::receive(const nlohmann::json& event)
{
    if (!event.is_object() || stringAt(event, "type") != "m.room.encrypted")
        return std::nullopt;
    const auto content = event.find("content");
    if (content == event.end() || !content->is_object() || stringAt(*content, "algorithm") != OwnDevice::olmAlgorithm)
        return std::nullopt;
    const std::string sender = stringAt(event, "sender");
    const std::string senderKey = stringAt(*content, "sender_key");
    const auto ciphertext = content->find("ciphertext");
    if (sender.empty() || senderKey.empty() || ciphertext == content->end() || !ciphertext->is_object())
        return std::nullopt;
    // The ciphertext map is keyed by the recipient's curve25519 key, so one event can carry bodies
    // for several devices; without an entry for our key it is not for us.
    const auto mine = ciphertext->find(device_.keys().curve25519);
    // The null default makes a missing type fail the integer test, and the test keeps
    // value("type", -1) below from throwing on a string.
    if (mine == ciphertext->end() || !mine->is_object() || !mine->value("type", nlohmann::json()).is_number_integer())
        return std::nullopt;
    const OlmMessage message{mine->value("type", -1), stringAt(*mine, "body")};
    if ((message.type != Session::preKeyType && message.type != Session::normalType) || message.body.empty())
        return std::nullopt;

    // decrypt_ has already saved the advanced session when it returns, so a message rejected by
    // the payload checks below is still used up.
    const std::optional<std::string> plaintext = decrypt_(senderKey, message);
    if (!plaintext) {
        qCWarning(cryptoLog) << "Discarded undecryptable Olm message; sender"
                             << QString::fromStdString(sender);
        // The handler is optional, and calling an empty std::function would throw. Both values
        // come from the envelope and are unverified claims.
        if (undecryptable_)
            undecryptable_(QString::fromStdString(sender), senderKey);
        return std::nullopt;
    }
    nlohmann::json payload = base::parseJson(*plaintext);
    // A mismatch does not reach the undecryptable handler: the session worked, so a new one would
    // not help.
    if (!payload.is_object() || !payloadMatches_(payload, sender, senderKey)) {
        qCWarning(cryptoLog) << "Discarded Olm message with inconsistent content; sender"
                             << QString::fromStdString(sender);
        return std::nullopt;
    }
    // Braced initialisers are evaluated left to right, so ed25519Of reads payload before it is
    // moved from.
    return OlmPayload{senderKey, ed25519Of(payload, "keys"), std::move(payload)};
}

std::optional<std::string> OlmChannel::decrypt_(const std::string& senderKey, const OlmMessage& message)
{
    const QString sender = QString::fromStdString(senderKey);
    for (const StoredOlmSession& stored : cryptoStore_.olmSessions(sender)) {
        Session session = Session::fromPickle(stored.pickle.toStdString());
        // A pre-key message that belongs to a session goes to it alone; trying others would fail anyway.
        if (message.type == Session::preKeyType && !session.matchesInbound(senderKey, message.body))
            continue;
        std::optional<std::string> plaintext = session.decrypt(message);
        if (plaintext) {
            // Decrypting advanced the ratchet in this copy only; without saving it, the next load
            // would start from the old state.
            saveSession(senderKey, session);
            return plaintext;
        }
        // The matching session failed, so stop here: inboundSession below is only for pre-key
        // messages that match no stored session.
        if (message.type == Session::preKeyType)
            return std::nullopt;
    }
    // A normal message does not carry the keys needed to open a session, so there is nothing left
    // to try.
    if (message.type != Session::preKeyType)
        return std::nullopt;
    try {
        Session session = device_.account().inboundSession(senderKey, message.body);
        std::optional<std::string> plaintext = session.decrypt(message);
        if (!plaintext)
            return std::nullopt;
        // The one-time key is spent only once a message really came through with it.
        device_.account().removeOneTimeKeys(session);
        // Saved at once so that the removed one-time key does not return with the old account
        // after a restart.
        device_.save(cryptoStore_);
        saveSession(senderKey, session);
        return plaintext;
    } catch (const CryptoError&) {
        // A one-time key that is already gone or a malformed message ends here, and receive
        // reports it as undecryptable.
        return std::nullopt;
    }
}

// Ties the payload to its envelope and to this device: recipient must be our user and
// recipient_keys our ed25519 key, so a payload meant for another device of the same user fails.
bool OlmChannel::payloadMatches_(const nlohmann::json& payload, const std::string& sender,
                                 const std::string& senderKey) const
{
    if (stringAt(payload, "sender") != sender || stringAt(payload, "recipient") != device_.userId().toStdString()
        || ed25519Of(payload, "recipient_keys") != device_.keys().ed25519 || stringAt(payload, "type").empty()
        || !payload.contains("content") || !payload["content"].is_object())
        return false;
    const std::string claimed = ed25519Of(payload, "keys");
    if (claimed.empty())
        return false;
    // When the sending device is known, the ed25519 key it claims must be the one it published.
    for (const StoredDevice& device : deviceKeyStore_.deviceKeys({QString::fromStdString(sender)}))
        if (deviceKey(device, "curve25519") == senderKey)
            return deviceKey(device, "ed25519") == claimed;
    // No stored device of the sender has this curve25519 key, so the message passes and
    // senderEd25519 remains only a claim.
    return true;
}

std::optional<Session> OlmChannel::sessionWith(const std::string& curveKey) const
{
    const QList<StoredOlmSession> sessions = cryptoStore_.olmSessions(QString::fromStdString(curveKey));
    if (sessions.isEmpty())
        return std::nullopt;
    return Session::fromPickle(sessions.first().pickle.toStdString());
}

// The session must be one with this device; that is not checked here. The payload carries the
// members that payloadMatches_ looks for on receipt.
nlohmann::json OlmChannel::encryptFor(Session& session, const StoredDevice& device, const std::string& type,
                                      const nlohmann::json& content)
{
    const std::optional<std::string> theirCurve = deviceKey(device, "curve25519");
    const std::optional<std::string> theirEd25519 = deviceKey(device, "ed25519");
    if (!theirCurve || !theirEd25519)
        throw CryptoError(CryptoError::Kind::deviceWithoutKeys);
    const nlohmann::json payload{{"type", type},
                                 {"content", content},
                                 {"sender", device_.userId().toStdString()},
                                 {"sender_device", device_.deviceId().toStdString()},
                                 {"keys", {{"ed25519", device_.keys().ed25519}}},
                                 {"recipient", device.userId.toStdString()},
                                 {"recipient_keys", {{"ed25519", *theirEd25519}}}};
    const OlmMessage message = session.encrypt(payload.dump());
    // Saved before the content is handed out: if the message were sent and the old state loaded
    // again, the next message would reuse its key.
    saveSession(*theirCurve, session);
    return {{"algorithm", OwnDevice::olmAlgorithm},
            {"sender_key", device_.keys().curve25519},
            {"ciphertext", {{*theirCurve, {{"type", message.type}, {"body", message.body}}}}}};
}

// The session id stays the same while the pickle changes with every message; the timestamp records
// this use.
void OlmChannel::saveSession(const std::string& curveKey, const Session& session)
{
    cryptoStore_.saveOlmSession(QString::fromStdString(curveKey),
                                {QString::fromStdString(session.id()), QByteArray::fromStdString(session.pickle()),
                                 QDateTime::currentMSecsSinceEpoch()});
}

} // namespace matrix::crypto

