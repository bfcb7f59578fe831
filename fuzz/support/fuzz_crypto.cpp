/*
 * Builds one lasting pair of devices from the JSON fixture and encrypts chosen plaintexts from the
 * peer to our side. makeWorld fills a store with our account, the Olm session, the peer's device
 * keys and the room key, which our side needs to decrypt what the peer sends. The JSON builders
 * only lay out payloads and events; peerToDevice and peerRoomEvent do the encryption, on copies
 * unpickled for each call.
 */
#include "fuzz_crypto.h"

#include "fuzz_support.h"

#include "matrix/crypto/group_session.h"
#include "matrix/crypto/olm_account.h"
#include "matrix/crypto/olm_library.h"
#include "matrix/crypto/own_cross_signing.h"
#include "matrix/crypto/own_device.h"
#include "matrix/crypto/room_keys.h"
#include "matrix/store/crypto_store.h"
#include "matrix/store/device_key_store.h"

namespace zelvo::fuzz {
namespace {

std::string text(const nlohmann::json& json, const char* key)
{
    // find gives end() for a JSON value that is no object too, so that case also stops here with
    // the name of the member; an empty string passes.
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string())
        broken("crypto fixture lacks a member", key);
    return it->get<std::string>();
}

std::unique_ptr<CryptoWorld> makeWorld()
{
    matrix::crypto::initialiseLibrary();
    const nlohmann::json& fixture = cryptoFixture();
    const nlohmann::json& own = fixture.at("own");
    const nlohmann::json& peer = fixture.at("peer");

    auto world = std::make_unique<CryptoWorld>();
    world->userId = QString::fromStdString(text(own, "user_id"));
    world->deviceId = QString::fromStdString(text(own, "device_id"));
    world->accountPickle = text(own, "account");
    // Our public keys come out of the account itself, so they match the pickle that is saved to
    // the store below.
    const auto ownKeys = matrix::crypto::Account::fromPickle(world->accountPickle).identityKeys();
    world->curve25519 = ownKeys.curve25519;
    world->ed25519 = ownKeys.ed25519;

    const QString peerUser = QString::fromStdString(text(peer, "user_id"));
    const QString peerDevice = QString::fromStdString(text(peer, "device_id"));
    world->peer = {peerUser, peerDevice, peer.at("device_keys")};
    // Device keys are named by algorithm and device id: for a device ABC the entry is
    // "curve25519:ABC". A missing entry makes at() throw instead of reaching broken().
    world->peerCurve25519 = world->peer.keys.at("keys").at("curve25519:" + peerDevice.toStdString());
    world->peerEd25519 = world->peer.keys.at("keys").at("ed25519:" + peerDevice.toStdString());
    world->roomId = QString::fromStdString(text(fixture, "room_id"));
    world->roomKey = fixture.at("room_key");
    world->peerOlmEstablished = text(peer, "olm_session_established");
    world->peerOlmNew = text(peer, "olm_session_new");
    world->peerMegolm = text(peer, "megolm_session");

    world->storePath = scratchDir() + QStringLiteral("/fuzz.db");
    world->storeKey = matrix::Store::generateKey();
    world->store = std::make_unique<matrix::Store>(world->storePath, QStringLiteral("fuzz"), world->storeKey);
    matrix::Store& store = *world->store;
    store.saveSession({QUrl(QStringLiteral("http://127.0.0.1:8008")), QStringLiteral("fuzz-token"), world->userId,
                       world->deviceId, QString()});
    matrix::CryptoStore cryptoStore(store);
    cryptoStore.saveOlmAccount(QByteArray::fromStdString(world->accountPickle));
    cryptoStore.saveOlmSession(QString::fromStdString(world->peerCurve25519),
                               {QString::fromStdString(
                                    matrix::crypto::Session::fromPickle(text(own, "olm_session")).id()),
                                QByteArray::fromStdString(text(own, "olm_session")), 1});
    // This account's cross-signing keys are on the server already: a set-up sends nothing.
    matrix::crypto::OwnCrossSigning crossSigning = matrix::crypto::OwnCrossSigning::generate();
    crossSigning.markPublished();
    crossSigning.save(cryptoStore);
    matrix::DeviceKeyStore deviceKeyStore(store);
    deviceKeyStore.trackUsers({peerUser});
    deviceKeyStore.saveDeviceKeys(peerUser, {world->peer});
    deviceKeyStore.markUserCurrent(peerUser);
    const matrix::crypto::OwnDevice device(matrix::crypto::Account::fromPickle(world->accountPickle), world->userId,
                                           world->deviceId);
    // RoomKeys is a temporary here; what lasts is the session it writes to the store.
    if (!matrix::crypto::RoomKeys(store, device).addRoomKey(world->roomKey, world->peer))
        broken("the fixture's room key does not make a session");
    return world;
}

} // namespace

CryptoWorld& cryptoWorld()
{
    // Built once, on the first call. The scratch folder's static is finished during makeWorld,
    // before this one, so at a normal exit the store is destroyed first and the folder after it.
    // Later callers share the same store, with whatever earlier inputs left in it.
    static const std::unique_ptr<CryptoWorld> world = makeWorld();
    return *world;
}

nlohmann::json olmPayload(const matrix::StoredDevice& from, const std::string& fromEd25519, const QString& toUser,
                          const std::string& toEd25519, const std::string& type, const nlohmann::json& content)
{
    // Both ends are named with their ed25519 keys inside the encrypted part, which lets the
    // receiver check that the message was meant for it and who wrote it.
    return {{"type", type},
            {"content", content},
            {"sender", from.userId.toStdString()},
            {"sender_device", from.deviceId.toStdString()},
            {"keys", {{"ed25519", fromEd25519}}},
            {"recipient", toUser.toStdString()},
            {"recipient_keys", {{"ed25519", toEd25519}}}};
}

nlohmann::json olmEnvelope(const QString& sender, const std::string& senderCurve, const std::string& recipientCurve,
                           const matrix::crypto::OlmMessage& message)
{
    // The extra braces around the recipient's entry matter: nlohmann makes an object of a list of
    // pairs that start with a string, while the pair alone would become an array.
    return {{"type", "m.room.encrypted"},
            {"sender", sender.toStdString()},
            {"content",
             {{"algorithm", matrix::crypto::OwnDevice::olmAlgorithm},
              {"sender_key", senderCurve},
              {"ciphertext", {{recipientCurve, {{"type", message.type}, {"body", message.body}}}}}}}};
}

nlohmann::json megolmEvent(const std::string& eventId, const matrix::StoredDevice& sender,
                           const std::string& senderCurve, const std::string& sessionId, const std::string& ciphertext,
                           qint64 timestamp)
{
    return {{"event_id", eventId},
            {"sender", sender.userId.toStdString()},
            {"type", "m.room.encrypted"},
            {"origin_server_ts", timestamp},
            {"content",
             {{"algorithm", matrix::crypto::OwnDevice::megolmAlgorithm},
              {"sender_key", senderCurve},
              {"ciphertext", ciphertext},
              {"session_id", sessionId},
              {"device_id", sender.deviceId.toStdString()}}},
            {"unsigned", {{"age", 12}}}};
}

nlohmann::json peerToDevice(const CryptoWorld& world, std::string_view plaintext, bool established)
{
    // A new copy from the pickle on each call: the ratchet step made by encrypt is dropped with
    // it, so the next call starts from the same state whatever was sent before.
    matrix::crypto::Session session
        = matrix::crypto::Session::fromPickle(established ? world.peerOlmEstablished : world.peerOlmNew);
    const matrix::crypto::OlmMessage message = session.encrypt(std::string(plaintext));
    return olmEnvelope(world.peer.userId, world.peerCurve25519, world.curve25519, message);
}

nlohmann::json peerRoomKey(const CryptoWorld& world)
{
    const nlohmann::json payload =
        olmPayload(world.peer, world.peerEd25519, world.userId, world.ed25519, "m.room_key", world.roomKey);
    return peerToDevice(world, payload.dump(), true);
}

nlohmann::json peerRoomEvent(const CryptoWorld& world, std::string_view plaintext)
{
    // Unpickled anew like the Olm sessions, so the message index is 0 on each call; one session
    // kept across calls would give 0, 1, 2. The event id is fixed as well, so two plaintexts share
    // both index and event id.
    matrix::crypto::OutboundGroupSession session = matrix::crypto::OutboundGroupSession::fromPickle(world.peerMegolm);
    const std::string ciphertext = session.encrypt(std::string(plaintext));
    return megolmEvent("$fuzz-plaintext", world.peer, world.peerCurve25519, session.id(), ciphertext, 1700000000000);
}

} // namespace zelvo::fuzz
