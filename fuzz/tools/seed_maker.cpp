// Makes the crypto fixture (fuzz/fixtures/crypto_fixture.json) and the seeds whose ciphertexts need
// it: real Olm and Megolm messages from a CryptoPeer to our device, real signed keys, and a real sync
// response of the test homeserver (captured by capture_answers.py) with them spliced in.
//
//   fuzz_seed_maker <fixture file> <corpus folder> <captured join sync response>
//
// A new fixture invalidates every committed ciphertext seed, so both are made together, once.

#include "crypto_peer.h"
#include "fuzz_crypto.h"

#include "matrix/crypto/group_session.h"
#include "matrix/crypto/olm_library.h"
#include "base/bounded_json.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <stdexcept>

namespace {

using nlohmann::json;
using matrix::crypto::OwnDevice;

// The peer is the sender and our device the receiver in every seed. These ids go into the signed
// device keys, the Olm payloads and the fixture, so changing one calls for a new fixture together
// with all its seeds.
const QString ownUser = QStringLiteral("@owner-ai:localhost");
const QString ownDeviceId = QStringLiteral("FUZZAIDEV");
const QString peerUser = QStringLiteral("@owner:localhost");
const QString peerDeviceId = QStringLiteral("FUZZOWNER");

// Replaces an existing file and makes missing parent folders. The result of mkpath goes unchecked
// because a folder that could not be made shows as a failed open; a write that takes fewer bytes
// than given throws as well.
void write(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

void write(const QString& path, const json& value) { write(path, QByteArray::fromStdString(value.dump())); }

QByteArray read(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return file.readAll();
}

// Builds the plaintext that the group session encrypts. The room id sits inside it so that a
// receiver can compare it with the room in which the event arrived.
json megolmPayload(const QString& roomId, const std::string& type, const json& content)
{
    return {{"type", type}, {"content", content}, {"room_id", roomId.toStdString()}};
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <fixture file> <corpus folder> <captured join sync response>\n", argv[0]);
        return 2;
    }
    const QString fixturePath = QString::fromLocal8Bit(argv[1]);
    const QString corpus = QString::fromLocal8Bit(argv[2]);
    json joinSync = base::parseJson(read(QString::fromLocal8Bit(argv[3])).toStdString());
    // On a mutable json, [] adds a missing key as null, so a response without "rooms" or "join"
    // ends in this message. The is_object() test on the whole comes first because [] with a string
    // key throws on an array.
    if (!joinSync.is_object() || !joinSync["rooms"]["join"].is_object() || joinSync["rooms"]["join"].empty())
        throw std::runtime_error("the captured response joins no room");
    // The first room in key order becomes the fixture's room. Other joined rooms stay in the
    // response as captured.
    const QString roomId = QString::fromStdString(joinSync["rooms"]["join"].begin().key());

    matrix::crypto::initialiseLibrary();
    // Declared before both peers, so it is destroyed after them and the folder outlives whoever
    // was given its path.
    QTemporaryDir dir;
    matrix::testkit::CryptoPeer ours(dir.path(), ownUser, ownDeviceId);
    matrix::testkit::CryptoPeer peer(dir.path(), peerUser, peerDeviceId);
    const std::string ownCurve = ours.device.keys().curve25519;
    const std::string ownEd = ours.device.keys().ed25519;
    const std::string peerCurve = peer.device.keys().curve25519;
    const std::string peerEd = peer.device.keys().ed25519;

    // The established session: the peer starts it, we answer, so the peer's next messages are normal ones.
    matrix::crypto::Session peerEstablished = peer.device.account().outboundSession(ownCurve, ours.claimOneTimeKey());
    // A pre-key message, as the peer has received nothing on this session yet. It carries the key
    // material from which inboundSession builds our side.
    const matrix::crypto::OlmMessage hello = peerEstablished.encrypt(
        zelvo::fuzz::olmPayload(peer.published(), peerEd, ownUser, ownEd, "m.dummy", json::object()).dump());
    matrix::crypto::Session ownSession = ours.device.account().inboundSession(peerCurve, hello.body);
    if (!ownSession.decrypt(hello))
        throw std::runtime_error("the first Olm message does not decrypt");
    // The session has used up its one-time key, so the account forgets it. The key claimed below
    // for peerNew has to stay in the account, or no pre-key seed would decrypt.
    ours.device.account().removeOneTimeKeys(ownSession);
    const matrix::crypto::OlmMessage reply = ownSession.encrypt(
        zelvo::fuzz::olmPayload(ours.published(), ownEd, peerUser, peerEd, "m.dummy", json::object()).dump());
    // Not just a check: an Olm session that was started outbound goes on sending pre-key messages
    // until it has decrypted one from the other side. Without this step peerEstablished would
    // produce no normal messages.
    if (!peerEstablished.decrypt(reply))
        throw std::runtime_error("the answer does not decrypt");
    // A session the peer has not used yet: it sends pre-key messages with one of our one-time keys.
    const matrix::crypto::Session peerNew = peer.device.account().outboundSession(ownCurve, ours.claimOneTimeKey());

    // The session key is exported at the ratchet's current index, and a receiver can decrypt from
    // that index onwards only. Taken here, before the first encrypt(), it covers index 0 and so
    // all three messages below.
    matrix::crypto::OutboundGroupSession group = matrix::crypto::OutboundGroupSession::create();
    const json roomKey{{"algorithm", OwnDevice::megolmAlgorithm},
                       {"room_id", roomId.toStdString()},
                       {"session_id", group.id()},
                       {"session_key", group.sessionKey()}};

    // The pickles are snapshots, and their moment matters: after the handshake and both claimed
    // one-time keys, but before any seed is encrypted. The fixture's sessions therefore stand
    // exactly where the seeds' ciphertexts start, with the Megolm session still at index 0.
    const json fixture{
        {"room_id", roomId.toStdString()},
        {"room_key", roomKey},
        {"own",
         {{"user_id", ownUser.toStdString()},
          {"device_id", ownDeviceId.toStdString()},
          {"account", ours.device.account().pickle()},
          {"olm_session", ownSession.pickle()}}},
        {"peer",
         {{"user_id", peerUser.toStdString()},
          {"device_id", peerDeviceId.toStdString()},
          {"device_keys", peer.device.deviceKeys()},
          {"olm_session_established", peerEstablished.pickle()},
          {"olm_session_new", peerNew.pickle()},
          {"megolm_session", group.pickle()}}}};
    write(fixturePath, QByteArray::fromStdString(fixture.dump(2)) + '\n');

    // to_device: the room key and a dummy over both sessions, as events and as 'P'/'N' plaintexts.
    const json roomKeyPayload = zelvo::fuzz::olmPayload(peer.published(), peerEd, ownUser, ownEd, "m.room_key", roomKey);
    const json dummyPayload = zelvo::fuzz::olmPayload(peer.published(), peerEd, ownUser, ownEd, "m.dummy", json::object());
    // Encrypts on a copy made through a pickle, so the session itself never advances and each seed
    // is the next message after the fixture's state. The two seeds from peerNew are thus
    // alternatives, both at the first chain index: each decrypts on a fresh store, but not one
    // after the other on the same session.
    const auto sealed = [&](const matrix::crypto::Session& session, const json& payload) {
        matrix::crypto::Session copy = matrix::crypto::Session::fromPickle(session.pickle());
        return zelvo::fuzz::olmEnvelope(peerUser, peerCurve, ownCurve, copy.encrypt(payload.dump()));
    };
    const json roomKeyPreKey = sealed(peerNew, roomKeyPayload);
    const json roomKeyNormal = sealed(peerEstablished, roomKeyPayload);
    write(corpus + "/to_device/room-key-pre-key", roomKeyPreKey);
    write(corpus + "/to_device/room-key-normal", roomKeyNormal);
    write(corpus + "/to_device/dummy-pre-key", sealed(peerNew, dummyPayload));
    write(corpus + "/to_device/plaintext-room-key-pre-key", "P" + QByteArray::fromStdString(roomKeyPayload.dump()));
    write(corpus + "/to_device/plaintext-room-key-normal", "N" + QByteArray::fromStdString(roomKeyPayload.dump()));

    // room_event: real Megolm messages, a plaintext, the room key.
    json timeline = json::array();
    // Three kinds of content: plain text with a non-ASCII letter, HTML with a mention of our user,
    // and a reaction that points to an event id.
    const json messages[] = {
        megolmPayload(roomId, "m.room.message", {{"msgtype", "m.text"}, {"body", "Hallo KI, verschlüsselt"}}),
        megolmPayload(roomId, "m.room.message",
                      {{"msgtype", "m.text"},
                       {"body", "**fett**"},
                       {"format", "org.matrix.custom.html"},
                       {"formatted_body", "<strong>fett</strong>"},
                       {"m.mentions", {{"user_ids", {ownUser.toStdString()}}}}}),
        megolmPayload(roomId, "m.reaction",
                      {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$x"}, {"key", "👍"}}}}),
    };
    int index = 0;
    // The group session advances with each message, giving Megolm indexes 0, 1 and 2. The counter
    // also keeps the events apart: $megolm-0 gets the number ending in 900, $megolm-2 the one
    // ending in 902.
    for (const json& payload : messages) {
        const json event = zelvo::fuzz::megolmEvent("$megolm-" + std::to_string(index), peer.published(), peerCurve,
                                                    group.id(), group.encrypt(payload.dump()),
                                                    1797492123900 + index);
        write(corpus + "/room_event/megolm-" + QString::number(index), event);
        timeline.push_back(event);
        ++index;
    }
    write(corpus + "/room_event/plaintext-message", "P" + QByteArray::fromStdString(messages[0].dump()));
    // Only the content of the room key, without the Olm payload that surrounds it in the to_device
    // seeds.
    write(corpus + "/room_event/room-key", "K" + QByteArray::fromStdString(roomKey.dump()));

    // sync_response: the homeserver's join response carrying the room key and the encrypted timeline.
    json& joined = joinSync["rooms"]["join"][roomId.toStdString()];
    // The captured events stay in front and the encrypted ones follow in the order of their
    // encryption. If the room has no timeline yet, [] and push_back create it.
    for (const json& event : timeline)
        joined["timeline"]["events"].push_back(event);
    // Replaces captured to-device events instead of adding to them. Both messages decrypt in one
    // run because they come from different sessions, and they carry the same room key, so the
    // receiver also meets a duplicate.
    joinSync["to_device"]["events"] = json::array({roomKeyPreKey, roomKeyNormal});
    // Inner braces around a single string make a one-element array, so "changed" becomes a list
    // holding just the peer.
    joinSync["device_lists"] = {{"changed", {peerUser.toStdString()}}, {"left", json::array()}};
    write(corpus + "/sync_response/crypto-join", joinSync);

    // signed_json: device keys, a signed one-time key and a signed fallback key.
    write(corpus + "/signed_json/device-keys", peer.device.deviceKeys());
    // Runs after the account was pickled, so the keys made here are not part of the fixture's
    // account.
    ours.device.generateKeys(0, true);
    const json upload = ours.device.uploadBody(false);
    // Takes the first entry without the name it is listed under. Both objects must hold at least
    // one entry, since begin() of an empty one has no value.
    write(corpus + "/signed_json/one-time-key", upload["one_time_keys"].begin().value());
    write(corpus + "/signed_json/fallback-key", upload["fallback_keys"].begin().value());
    std::printf("fixture and seeds written; room %s\n", roomId.toUtf8().constData());
    return 0;
}
