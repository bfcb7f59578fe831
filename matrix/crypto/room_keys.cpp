/*
 * Takes in Megolm room keys, stores them as inbound sessions and decrypts room events with them.
 * Received and forwarded keys are first tied to a device that trust_ accepts, then pass through
 * keep_, which decides whether the session is new, better than the held one or refused;
 * addOwnSession() stores this device's own sessions directly. decrypt() finds the session by room,
 * sender key and session ID, checks its sharer again, and then checks the plaintext's room and
 * message index before it returns the event.
 */
#include "matrix/crypto/room_keys.h"

#include "matrix/crypto/crypto_error.h"
#include "matrix/crypto/crypto_log.h"
#include "matrix/crypto/device_keys.h"
#include "matrix/crypto/group_session.h"
#include "matrix/crypto/own_device.h"
#include "base/bounded_json.h"

namespace matrix::crypto {
namespace {

// A missing member, one of another type and a `json` that is no object all give an empty string,
// so callers can test untrusted content with a single empty() check.
std::string stringAt(const nlohmann::json& json, const char* key)
{
    const auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Logs and builds the refusal in one step, so each early exit of decrypt() leaves a trace. The
// text names the event and the reason but not the content.
Decryption failed(const Event& event, DecryptFailure failure)
{
    qCWarning(cryptoLog).noquote() << "Event" << event.eventId << "in" << event.roomId << "from" << event.sender
                                   << "not decrypted:" << decryptFailureText(failure);
    return {std::nullopt, failure};
}

} // namespace

const char* decryptFailureText(DecryptFailure failure)
{
    switch (failure) {
    case DecryptFailure::malformed:
        return "malformed event";
    case DecryptFailure::noSession:
        return "no key";
    case DecryptFailure::unknownIndex:
        return "key starts only after this message";
    case DecryptFailure::undecryptable:
        return "ciphertext does not fit the key";
    case DecryptFailure::replay:
        return "message index already seen in another event";
    case DecryptFailure::wrongRoom:
        return "content names another room";
    case DecryptFailure::wrongSender:
        return "sender is not the user who shared the key";
    case DecryptFailure::untrustedDevice:
        return "key comes from an untrusted device";
    }
    return "unknown";
}

// Does no trust check of its own: the caller vouches for `sender`. False covers both an unusable
// key and one refused because another device shared the held session.
bool RoomKeys::addRoomKey(const nlohmann::json& content, const StoredDevice& sender)
{
    return addRoomKey_(content, sender) == Taken::kept;
}

// keep_ is inside the try as well, because unpickling the held session can throw; a damaged held
// pickle therefore makes the new key unusable rather than replacing the old one.
RoomKeys::Taken RoomKeys::addRoomKey_(const nlohmann::json& content, const StoredDevice& sender)
{
    const std::string sessionKey = stringAt(content, "session_key");
    if (sessionKey.empty())
        return Taken::unusable;
    try {
        return keep_(content, InboundGroupSession::fromSessionKey(sessionKey), sender);
    } catch (const CryptoError&) {
        return Taken::unusable;
    }
}

RoomKeys::Taken RoomKeys::keep_(const nlohmann::json& content, const InboundGroupSession& session,
                                const StoredDevice& sharer)
{
    const std::string roomId = stringAt(content, "room_id");
    const std::string sessionId = stringAt(content, "session_id");
    const std::optional<std::string> senderKey = deviceKey(sharer, "curve25519");
    const std::optional<std::string> signingKey = deviceKey(sharer, "ed25519");
    // The ID is compared with the one computed from the key itself, so a sharer cannot file a
    // session under the ID of another.
    if (stringAt(content, "algorithm") != OwnDevice::megolmAlgorithm || roomId.empty() || sessionId.empty()
        || !senderKey || !signingKey || session.id() != sessionId)
        return Taken::unusable;
    const QString room = QString::fromStdString(roomId);
    const QString curve = QString::fromStdString(*senderKey);
    const QString id = QString::fromStdString(sessionId);
    // Whoever shared the held session first stays its owner: user, device and signing key must all
    // match before anything is replaced.
    if (const auto held = cryptoStore_.inboundGroupSession(room, curve, id)) {
        // Sessions kept before sharers were recorded name none, so nobody can show to be theirs.
        if (held->senderUser != sharer.userId || held->senderDevice != sharer.deviceId
            || held->signingKey.toStdString() != *signingKey) {
            qCWarning(cryptoLog).noquote() << "Discarded room key: session" << id << "in" << room
                                           << "comes from another device than" << sharer.userId << sharer.deviceId;
            return Taken::refused;
        }
        const InboundGroupSession known = InboundGroupSession::fromPickle(held->pickle.toStdString());
        // A lower first index reads more history. If the held session starts at 5, one starting at
        // 3 replaces it, while one starting at 8 is dropped yet still reported as kept, since the
        // held one already covers it.
        if (known.firstKnownIndex() <= session.firstKnownIndex())
            return Taken::kept;
    }
    // The sharer's signing key, user and device are stored beside the session because checkSharer_
    // compares them on each decryption.
    cryptoStore_.saveInboundGroupSession(room, curve, id,
                                         {QString::fromStdString(*signingKey),
                                          QByteArray::fromStdString(session.pickle()), sharer.userId,
                                          sharer.deviceId});
    return Taken::kept;
}

bool RoomKeys::receiveRoomKey(const OlmPayload& received)
{
    const QString sender = QString::fromStdString(stringAt(received.payload, "sender"));
    // The sender named in the payload counts only if that user has a device with the Curve25519
    // key the message came under; the Ed25519 key must then match too. A device without one
    // compares unequal and is refused.
    const std::optional<StoredDevice> device = trust_.trustedDeviceWithKey(sender, received.senderKey);
    if (!device || deviceKey(*device, "ed25519") != received.senderEd25519) {
        qCWarning(cryptoLog).noquote() << "Discarded room key from an unverified device; sender" << sender;
        noteRefused_(sender, received);
        return false;
    }
    const auto content = received.payload.find("content");
    const Taken taken = content == received.payload.end() ? Taken::unusable : addRoomKey_(*content, *device);
    // A refusal was already logged in keep_, so only the unusable case is reported here.
    if (taken == Taken::unusable)
        qCWarning(cryptoLog).noquote() << "Discarded unusable room key; sender" << sender;
    return taken == Taken::kept;
}

void RoomKeys::noteRefused_(const QString& sender, const OlmPayload& received)
{
    // Only a device whose keys we hold and that sent under them: its user can be told which one it is.
    for (const StoredDevice& known : deviceKeyStore_.deviceKeys({sender})) {
        if (deviceKey(known, "curve25519") != received.senderKey || deviceKey(known, "ed25519") != received.senderEd25519)
            continue;
        // Each device is listed once, however many of its keys are refused.
        const bool listed = std::any_of(refusedSharers_.begin(), refusedSharers_.end(), [&](const StoredDevice& device) {
            return device.userId == known.userId && device.deviceId == known.deviceId;
        });
        if (!listed)
            refusedSharers_.append(known);
        return;
    }
}

bool RoomKeys::receiveForwardedKey(const OlmPayload& received)
{
    const QString forwarder = QString::fromStdString(stringAt(received.payload, "sender"));
    // Two devices are checked in turn: the one that sent the forward, here, and the one said to
    // have created the session, below. Both are looked up under the same user, so a user's laptop
    // can pass on a session of that user's phone but not one of somebody else.
    const std::optional<StoredDevice> device = trust_.trustedDeviceWithKey(forwarder, received.senderKey);
    const auto content = received.payload.find("content");
    if (!device || deviceKey(*device, "ed25519") != received.senderEd25519 || content == received.payload.end()) {
        qCWarning(cryptoLog).noquote() << "Discarded forwarded room key from an unverified device; sender"
                                       << forwarder;
        return false;
    }
    // A forward carries no signature of the session's creator: only that user's own trusted devices
    // are believed when they name one of that user's trusted devices as its creator. The session then
    // counts as the creator's, so keep_ lets it improve only a session that same device shared.
    const std::optional<StoredDevice> creator = trust_.trustedDeviceWithKey(forwarder, stringAt(*content, "sender_key"));
    if (!creator || deviceKey(*creator, "ed25519") != stringAt(*content, "sender_claimed_ed25519_key")) {
        qCWarning(cryptoLog).noquote() << "Discarded forwarded room key of a foreign device; sender"
                                       << forwarder;
        return false;
    }
    // Stays unusable when the exported key or the held pickle throws, which is why the catch below
    // is empty.
    Taken taken = Taken::unusable;
    try {
        taken = keep_(*content, InboundGroupSession::fromExportedKey(stringAt(*content, "session_key")), *creator);
    } catch (const CryptoError&) {
    }
    if (taken == Taken::unusable)
        qCWarning(cryptoLog).noquote() << "Discarded unusable forwarded room key; sender" << forwarder;
    return taken == Taken::kept;
}

// Called by OutboundSessions::current() for a fresh session, inside its transaction. It skips
// keep_, as the session was just created here and has no other sharer to compare with, and records
// this device as the sharer so that checkSharer_ recognises it.
void RoomKeys::addOwnSession(const QString& roomId, const OutboundGroupSession& session)
{
    const InboundGroupSession inbound = InboundGroupSession::fromSessionKey(session.sessionKey());
    cryptoStore_.saveInboundGroupSession(roomId, QString::fromStdString(device_.keys().curve25519),
                                         QString::fromStdString(session.id()),
                                         {QString::fromStdString(device_.keys().ed25519),
                                          QByteArray::fromStdString(inbound.pickle()), device_.userId(),
                                          device_.deviceId()});
}

RoomKeys::Sharer RoomKeys::checkSharer_(const StoredInboundGroupSession& stored, const std::string& senderKey,
                                        const QString& sender) const
{
    // Sessions kept before sharers were recorded: the sharer is the sender's device with that key.
    const QString user = stored.senderUser.isEmpty() ? sender : stored.senderUser;
    if (user != sender)
        return {{}, DecryptFailure::wrongSender};
    // This device is recognised by its own keys, without asking trust_.
    if (user == device_.userId() && senderKey == device_.keys().curve25519) {
        if (stored.signingKey.toStdString() != device_.keys().ed25519)
            return {{}, DecryptFailure::untrustedDevice};
        return {device_.deviceId(), std::nullopt};
    }
    // Trust is looked up anew on each decryption, so what counts is the device's standing now and
    // not when the key arrived.
    const std::optional<StoredDevice> sharer = trust_.trustedDeviceWithKey(user, senderKey);
    // The device ID is compared only if one was recorded; the signing key is compared in either
    // case.
    if (!sharer || (!stored.senderDevice.isEmpty() && sharer->deviceId != stored.senderDevice)
        || deviceKey(*sharer, "ed25519") != stored.signingKey.toStdString())
        return {{}, DecryptFailure::untrustedDevice};
    return {sharer->deviceId, std::nullopt};
}

Decryption RoomKeys::decrypt(const Event& event)
{
    const nlohmann::json& content = event.content;
    const std::string senderKey = stringAt(content, "sender_key");
    const std::string sessionId = stringAt(content, "session_id");
    const std::string ciphertext = stringAt(content, "ciphertext");
    if (stringAt(content, "algorithm") != OwnDevice::megolmAlgorithm || senderKey.empty() || sessionId.empty()
        || ciphertext.empty())
        return failed(event, DecryptFailure::malformed);
    // Despite the name, this is the sender's Curve25519 key; the user is event.sender.
    const QString sender = QString::fromStdString(senderKey);
    const QString id = QString::fromStdString(sessionId);
    const std::optional<StoredInboundGroupSession> stored =
        cryptoStore_.inboundGroupSession(event.roomId, sender, id);
    if (!stored)
        return failed(event, DecryptFailure::noSession);
    // Done before decrypting, so a session from an unacceptable sharer yields no plaintext.
    const Sharer sharer = checkSharer_(*stored, senderKey, event.sender);
    if (sharer.refused)
        return failed(event, *sharer.refused);
    std::optional<InboundGroupSession::Decrypted> decrypted;
    bool unknownIndex = false;
    try {
        // Works on a temporary that is not stored back, so the stored session keeps its first
        // known index and older messages stay readable. A pickle that fails to load ends as
        // undecryptable.
        decrypted = InboundGroupSession::fromPickle(stored->pickle.toStdString()).decrypt(ciphertext, &unknownIndex);
    } catch (const CryptoError&) {
    }
    if (!decrypted)
        return failed(event, unknownIndex ? DecryptFailure::unknownIndex : DecryptFailure::undecryptable);
    const nlohmann::json payload = base::parseJson(decrypted->plaintext);
    if (!payload.is_object() || stringAt(payload, "type").empty() || !payload.contains("content")
        || !payload["content"].is_object())
        return failed(event, DecryptFailure::malformed);
    // The room ID inside the ciphertext is set by the sender, so an event whose outer room was
    // altered is caught here.
    if (stringAt(payload, "room_id") != event.roomId.toStdString())
        return failed(event, DecryptFailure::wrongRoom);
    // A message index belongs to exactly one event; seeing it under another ID means a replay.
    const std::optional<QString> first = cryptoStore_.groupMessageEvent(sender, id, decrypted->messageIndex);
    if (first && *first != event.eventId)
        return failed(event, DecryptFailure::replay);
    // Recorded only after the other checks, so a rejected event does not claim the index and block
    // the genuine one.
    if (!first)
        cryptoStore_.saveGroupMessageEvent(sender, id, decrypted->messageIndex, event.eventId, event.originServerTs);

    // ID, sender and time stay those of the outer event; only type and content come from the
    // payload. The type is known to be a non-empty string from the check above.
    Event plain = event;
    plain.type = QString::fromStdString(payload["type"].get<std::string>());
    plain.content = payload["content"];
    plain.decryptedFrom = MegolmOrigin{sender, id, decrypted->messageIndex, sharer.deviceId};
    // The event being present marks success, as failed() leaves it empty; the failure value beside
    // it is only a filler.
    return {std::move(plain), DecryptFailure::malformed};
}

} // namespace matrix::crypto
