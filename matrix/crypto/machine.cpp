/*
 * Drives encryption around the sync loop and room sends: it publishes this device's keys, reads
 * incoming to-device messages, and shares a room's Megolm session over Olm before encrypting with
 * it. For a sync, beforeSync refreshes device keys, processSyncExtras consumes the messages and
 * key counts, and afterSync sends what these left due. Account keys and advanced Olm sessions are
 * stored before the request that uses them, and marked as delivered only after it succeeds.
 * Coroutines take a lifeline witness before waiting and check it before touching members again.
 * shareLock_ keeps sends and Olm repairs from starting sessions at the same time.
 */
#include "matrix/crypto/machine.h"

#include "base/cancelled.h"
#include "matrix/client/api.h"
#include "matrix/client/json_access.h"
#include "matrix/crypto/canonical_json.h"
#include "matrix/crypto/crypto_error.h"
#include "matrix/crypto/crypto_log.h"
#include "matrix/crypto/device_keys.h"
#include "matrix/crypto/device_tracking.h"
#include "matrix/crypto/device_trust.h"
#include "matrix/crypto/identities.h"
#include "matrix/crypto/own_cross_signing.h"
#include "matrix/http/http_types.h"
#include "matrix/matrix_error.h"
#include "matrix/store/store.h"

#include <QDateTime>
#include <QUuid>

#include <algorithm>
#include <cstdint>

namespace matrix::crypto {
namespace {

// The claimed key of `device` from a keys/claim answer, when it is a signed curve25519 key that the
// device itself signed.
std::optional<std::string> verifiedOneTimeKey(const nlohmann::json& claimed, const StoredDevice& device)
{
    // A claim answer nests user ID, then device ID, then key ID, so only the entry filed under
    // this very device is looked at.
    const nlohmann::json& perUser = detail::objectAt(claimed, device.userId.toUtf8().constData());
    const nlohmann::json& keys = detail::objectAt(perUser, device.deviceId.toUtf8().constData());
    const std::optional<std::string> ed25519 = deviceKey(device, "ed25519");
    for (auto it = keys.begin(); it != keys.end(); ++it) {
        // The colon belongs to the prefix, so an algorithm whose name merely begins the same does
        // not match. Without a stored ed25519 key no signature can be checked, and every entry is
        // skipped.
        if (!it.key().starts_with(std::string(OwnDevice::oneTimeKeyAlgorithm) + ':') || !it->is_object() || !ed25519)
            continue;
        // The verifying key comes from the stored device, not from the answer, so a one-time key
        // swapped on the way is not accepted. A bad entry is passed over and a later one may still
        // do.
        if (!hasValidSignature(*it, device.userId.toStdString(), device.deviceId.toStdString(), *ed25519))
            continue;
        const std::optional<QString> key = detail::stringAt(*it, "key");
        if (key)
            return key->toStdString();
    }
    return std::nullopt;
}

// The homeserver's count of our one-time keys in `counts`. The count steers how many keys are made,
// so a wrong one must not: a missing or negative count means none left, a count above what the account
// can hold means full.
int oneTimeKeyCount(const nlohmann::json& counts, std::size_t capacity)
{
    // With a capacity of 100, a count of 7 gives 7, 250 gives 100, -3 gives 0, and 7.5 or the text
    // "7" gives 0.
    const auto count = counts.find(OwnDevice::oneTimeKeyAlgorithm);
    if (count == counts.end())
        return 0;
    // Tested before the signed case because is_number_integer is also true for unsigned values:
    // one above the int64 range would turn negative there and count as none left instead of full.
    // The limit is applied in 64 bits, before narrowing to int.
    if (count->is_number_unsigned())
        return int(std::min<std::uint64_t>(count->get<std::uint64_t>(), capacity));
    if (count->is_number_integer())
        return int(std::clamp<std::int64_t>(count->get<std::int64_t>(), 0, std::int64_t(capacity)));
    return 0;
}

} // namespace

// Members are built in the order the header declares them, whatever the order here. device_
// therefore has to stay declared before olm_, roomKeys_, lateKeys_ and outbound_, which are built
// from it; the parameter is already moved from by then.
Machine::Machine(Api& api, Store& store, OwnDevice device, MemberLister members)
    : DeviceDirectory(api, store), cryptoStore_(store), device_(std::move(device)), olm_(device_, store_),
      olmRepair_(deviceKeyStore_), roomKeys_(store_, device_), lateKeys_(store_, roomKeys_, device_.deviceId()),
      outbound_(device_, store_, roomKeys_), members_(std::move(members)),
      verifier_(std::make_unique<SasVerifier>(api, store, device_))
{
    // Only notes the failure; the new session is made by repairWedgedSessions_ after the sync. The
    // callback holds this, so the machine must not move in memory, which the unique_ptr from setUp
    // ensures.
    olm_.onUndecryptable([this](const QString& sender, const std::string& senderKey) {
        olmRepair_.noteUndecryptable(sender, senderKey, QDateTime::currentMSecsSinceEpoch());
    });
}

// The IDs are taken by value because the coroutine may still run after the caller's expression has
// ended; api and store are references and must outlive the machine. If an upload throws, the
// half-ready machine is destroyed and the saved account is found by the next call.
QCoro::Task<std::unique_ptr<Machine>> Machine::setUp(Api& api, Store& store, QString userId,
                                                     QString deviceId, MemberLister members)
{
    std::unique_ptr<Machine> machine;
    if (const std::optional<QByteArray> pickle = CryptoStore(store).olmAccount()) {
        OwnDevice device(Account::fromPickle(pickle->toStdString()), userId, deviceId);
        // Plain new, since make_unique cannot reach the private constructor.
        machine.reset(new Machine(api, store, std::move(device), std::move(members)));
        // An earlier start that did not get its upload through: what it made is uploaded as it is.
        machine->uploadedKeys_ = machine->device_.oneTimeKeyTarget();
    } else {
        // Nothing of a new account is on the server yet: a count of 0 and the fallback flag make
        // the first publishKeys_ generate both kinds of key.
        machine.reset(new Machine(api, store, OwnDevice(Account::create(), userId, deviceId), std::move(members)));
        machine->uploadedKeys_ = 0;
        machine->fallbackKeyNeeded_ = true;
    }
    // Device keys go first, because the cross-signing step then uploads a signature over them. An
    // error here leaves setUp, whereas publishCrossSigning_ handles server refusals and transport
    // errors itself.
    if (!machine->cryptoStore_.deviceKeysPublished())
        co_await machine->publishDeviceKeys_();
    co_await machine->publishCrossSigning_();
    co_return machine;
}

QCoro::Task<void> Machine::publishDeviceKeys_()
{
    try {
        co_await publishKeys_(true);
    } catch (const MatrixError& error) {
        // Keys of another identity under this device's IDs: the local keys were lost (store cleared,
        // token kept). Only a new device, through a new sign-in, can recover.
        if (error.status() == 400)
            throw CryptoError(CryptoError::Kind::deviceKeysLost);
        throw;
    }
    // Reached only when the upload went through. After any exception the mark stays unset, and the
    // next setUp publishes again.
    cryptoStore_.markDeviceKeysPublished();
}

QCoro::Task<void> Machine::publishCrossSigning_()
{
    std::optional<OwnCrossSigning> keys = OwnCrossSigning::load(cryptoStore_);
    if (!keys) {
        keys = OwnCrossSigning::generate();
        keys->save(cryptoStore_); // before the upload: public keys on the server without their seeds are lost
    }
    // Done on every set-up and before the published check, so the own identity is pinned even
    // while its upload is still to come or keeps being refused.
    keys->pin(deviceKeyStore_, device_.userId());
    if (keys->published())
        co_return;
    const base::Lifeline::Witness alive = lifeline_.witness();
    const std::string user = device_.userId().toStdString();
    try {
        // The keys precede the signature, as the server needs the public keys to check what they
        // signed.
        co_await api_.call("POST", "/keys/device_signing/upload", keys->uploadBody(user));
        requireAlive_(alive);
        const nlohmann::json answer = co_await api_.call(
            "POST", "/keys/signatures/upload",
            keys->deviceSignatureBody(device_.deviceKeys(), user, device_.deviceId().toStdString()));
        requireAlive_(alive);
        // A successful answer can still list signatures that were not accepted. Returning before
        // markPublished makes the next set-up upload both parts again.
        if (!detail::objectAt(answer, "failures").empty()) {
            qCWarning(cryptoLog) << "Homeserver did not take this device's signature; it stays unsigned for now";
            co_return;
        }
    } catch (const MatrixError& error) {
        // A server that wants an interactive log-in even for the first keys: no password is kept here.
        if (error.status() == 401)
            qCWarning(cryptoLog) << "Homeserver wants an interactive sign-in for the cross-signing keys; "
                                    "this device stays unsigned until the next start";
        else
            qCWarning(cryptoLog) << "Cross-signing keys not uploaded, next attempt at the next start:"
                                 << error.what();
        co_return;
    } catch (const HttpTransportError& error) {
        // A request can also fail after the machine has gone. The witness is a local of this
        // coroutine, so it can be tested without touching the machine; the error then ends the
        // caller as well.
        if (!alive)
            throw;
        qCWarning(cryptoLog) << "Cross-signing keys not uploaded, next attempt at the next start:"
                             << error.what();
        co_return;
    }
    // Both uploads have succeeded here. Without the save, the mark would be lost at exit and the
    // keys uploaded again at the next start.
    keys->markPublished();
    keys->save(cryptoStore_);
}

// Static, so that the check itself needs no live machine. It throws rather than returns, so
// coroutines awaiting the caller stop too instead of going on with destroyed members.
void Machine::requireAlive_(const base::Lifeline::Witness& alive)
{
    if (!alive)
        throw base::Cancelled();
}

// Generates what the server lacks, saves, uploads, then saves again with the keys marked as
// published. A failed upload leaves the count, the fallback flag and the marks as they were, so
// the next call sends the pending keys.
QCoro::Task<void> Machine::publishKeys_(bool withDeviceKeys)
{
    const base::Lifeline::Witness alive = lifeline_.witness();
    device_.generateKeys(uploadedKeys_.value_or(0), fallbackKeyNeeded_);
    // Saved before the upload: keys that reach the server but not the store would be lost for good.
    device_.save(cryptoStore_);
    const nlohmann::json body = device_.uploadBody(withDeviceKeys);
    if (body.is_null())
        co_return;
    const nlohmann::json answer = co_await api_.call("POST", "/keys/upload", body);
    requireAlive_(alive);
    // Has to follow the answer: a key marked earlier would be left out of the next upload although
    // the server never got it. The second save carries the mark over a restart.
    device_.account().markKeysAsPublished();
    device_.save(cryptoStore_);
    uploadedKeys_ = oneTimeKeyCount(detail::objectAt(answer, "one_time_key_counts"), device_.account().maxOneTimeKeys());
    fallbackKeyNeeded_ = false;
}

// Collects the users whose keys must be fetched: senders of Olm messages under an unknown
// curve25519 key, senders whose stored keys are outdated, and users with changed device lists. The
// response is a reference and is read only before the first wait.
QCoro::Task<void> Machine::beforeSync(const nlohmann::json& response)
{
    const base::Lifeline::Witness alive = lifeline_.witness();
    const QStringList changed = detail::stringsAt(detail::objectAt(response, "device_lists"), "changed");
    const QStringList outdated = deviceKeyStore_.outdatedUsers();
    QStringList users;
    for (const nlohmann::json& event : detail::arrayAt(detail::objectAt(response, "to_device"), "events")) {
        const std::optional<QString> sender = detail::stringAt(event, "sender");
        const nlohmann::json& content = detail::objectAt(event, "content");
        const std::optional<QString> senderKey = detail::stringAt(content, "sender_key");
        // An absent type or algorithm compares unequal and is skipped like a foreign one. A sender
        // already collected needs no second lookup.
        if (detail::stringAt(event, "type") != QLatin1String("m.room.encrypted") || !sender || !senderKey
            || detail::stringAt(content, "algorithm") != QLatin1String(OwnDevice::olmAlgorithm) || users.contains(*sender))
            continue;
        const QList<StoredDevice> known = deviceKeyStore_.deviceKeys({*sender});
        const bool knownKey = std::any_of(known.begin(), known.end(), [&](const StoredDevice& device) {
            return deviceKey(device, "curve25519") == senderKey->toStdString();
        });
        // A known key is not enough when the sender is marked outdated, since the stored device
        // list may no longer be the current one.
        if (!knownKey || outdated.contains(*sender))
            users.append(*sender);
    }
    // A changed device list may carry a changed identity: known before this response's events are read.
    for (const QString& user : changed)
        if (!users.contains(user))
            users.append(user);
    if (users.isEmpty())
        co_return;
    try {
        // Server errors (500 and up), rate limiting (429) and transport errors reach the caller.
        // Other refusals, such as a 403, are logged and the sync goes on with the stored keys.
        co_await refreshDeviceKeys(api_, store_, users);
    } catch (const MatrixError& error) {
        // A refusal will not change by asking again; the keys of those senders are then refused.
        if (error.status() >= 500 || error.status() == 429)
            throw;
        qCWarning(cryptoLog) << "Senders' device keys not available:" << error.what();
    }
    requireAlive_(alive);
}

// Each event has its own try block, so a malformed message costs only itself. The verifier sees an
// event first, then the Olm channel decrypts it, and the payload's type decides who gets it.
void Machine::processSyncExtras(const SyncExtras& extras)
{
    for (const nlohmann::json& event : extras.toDeviceEvents) {
        try {
            if (verifier_->takeToDevice(event))
                continue;
            const std::optional<OlmPayload> received = olm_.receive(event);
            if (!received)
                continue;
            // A type that is present but not a string makes value() throw; the handler below then
            // drops this message alone.
            const std::string type = received->payload.value("type", "");
            if (type.starts_with("m.key.verification.")) {
                verifier_->takeToDevice(*received);
                continue;
            }
            // Late events are retried only when roomKeys_ took the key. For a forward, asked() is
            // tested first, so an unrequested one never reaches roomKeys_.
            const nlohmann::json& content = detail::objectAt(received->payload, "content");
            // Forwarded keys are taken only for what we asked for, so nobody can plant sessions unasked.
            if ((type == "m.room_key" && roomKeys_.receiveRoomKey(*received))
                || (type == "m.forwarded_room_key" && lateKeys_.asked(content) && roomKeys_.receiveForwardedKey(*received)))
                lateKeys_.sessionArrived();
        } catch (const CryptoError& error) {
            qCWarning(cryptoLog) << "Discarded to-device message:" << error.what();
        } catch (const nlohmann::json::exception&) {
            qCWarning(cryptoLog) << "Discarded to-device message with a member of a wrong type";
        }
    }
    // Missing counts, or a missing algorithm within them, mean none left.
    uploadedKeys_ = oneTimeKeyCount(extras.oneTimeKeyCounts, device_.account().maxOneTimeKeys());
    // An absent list says nothing about the fallback key and leaves the flag alone; a list without
    // our algorithm means the key has been used. The flag is only raised here, and publishKeys_
    // lowers it once a new key is uploaded.
    if (extras.unusedFallbackKeyTypes && !extras.unusedFallbackKeyTypes->contains(OwnDevice::oneTimeKeyAlgorithm))
        fallbackKeyNeeded_ = true;
}

std::optional<Event> Machine::decrypt(const Event& event)
{
    return lateKeys_.decrypt(event, QDateTime::currentMSecsSinceEpoch());
}

// Relies on the arrivals reported by processSyncExtras, so it is of use after that call.
QList<Event> Machine::lateDecryptions() { return lateKeys_.retry(); }

QList<Event> Machine::takeUndecryptable() { return lateKeys_.takeExpired(QDateTime::currentMSecsSinceEpoch()); }

bool Machine::awaitsKey(const QString& eventId) const { return lateKeys_.keeps(eventId); }

std::optional<std::chrono::milliseconds> Machine::nextDue() const
{
    return lateKeys_.nextDue(QDateTime::currentMSecsSinceEpoch());
}

// Sender key, session ID and message index together name one Megolm message; the event ID goes
// along because another event with the same three would be a replay. An event without a Megolm
// origin gives false and touches no store.
bool Machine::markHandled(const Event& event)
{
    const std::optional<MegolmOrigin>& origin = event.decryptedFrom;
    return origin
        && cryptoStore_.markGroupMessageHandled(origin->senderKey, origin->sessionId, origin->messageIndex,
                                                event.eventId);
}

QList<DeviceIdentity> Machine::takeRefusedSharers()
{
    QList<DeviceIdentity> devices;
    for (const StoredDevice& device : roomKeys_.takeRefusedSharers())
        devices.append(identityOf(device));
    return devices;
}

std::optional<IdentityChange> Machine::identityChange(const QString& userId) const
{
    // The namespace is needed: inside this method the plain name finds the member, not the free
    // function.
    return crypto::identityChange(deviceKeyStore_, userId);
}

bool Machine::acceptNewIdentity(const QString& userId, const QString& masterKey)
{
    if (!acceptServedIdentity(deviceKeyStore_, userId, masterKey))
        return false;
    // Marked outdated so that the user's devices are fetched again and judged under the identity
    // just accepted.
    deviceKeyStore_.markUsersOutdated({userId});
    return true;
}

// Whoever left, the room's session goes, so the next message uses a key the leaver never got. An
// encrypt in progress notices through isCurrent and starts over.
void Machine::memberLeft(const QString& roomId, const QString& userId) { outbound_.discard(roomId); }

// The first two steps catch their own request failures, so a failed key request does not hold up
// the repair or the key upload.
QCoro::Task<void> Machine::afterSync()
{
    co_await requestLateKeys_();
    co_await repairWedgedSessions_();
    // With a target of 50, a count of 50 ends here, 49 leads to an upload, and so does 50 with a
    // used fallback key. While the count is unknown nothing is uploaded.
    if (!uploadedKeys_ || (*uploadedKeys_ >= device_.oneTimeKeyTarget() && !fallbackKeyNeeded_))
        co_return;
    try {
        co_await publishKeys_(false);
    } catch (const std::exception& error) {
        // Tried again after the next sync; the keys stay in the account until they are out.
        qCWarning(cryptoLog) << "Uploading one-time keys failed:" << error.what();
    }
}

QCoro::Task<void> Machine::requestLateKeys_()
{
    const base::Lifeline::Witness alive = lifeline_.witness();
    for (const LateKeys::KeyRequest& request : lateKeys_.dueRequests(QDateTime::currentMSecsSinceEpoch())) {
        // The "*" addresses all devices of the user.
        const nlohmann::json body{{"messages", {{request.userId.toStdString(), {{"*", request.content}}}}}};
        // A new ID for each request, as the server treats a repeated transaction ID as a resend
        // and would not deliver the second message.
        const QString txnId = QUuid::createUuid().toString(QUuid::Id128);
        // The error is carried out of the handler as text so that success and failure both pass
        // the same lifeline check before anything else is done.
        std::optional<QString> failure;
        try {
            co_await api_.call("PUT", "/sendToDevice/m.room_key_request/" + detail::segment(txnId), body);
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        }
        requireAlive_(alive);
        if (failure) {
            // Asked again after the next sync.
            qCWarning(cryptoLog).noquote() << "Key request not sent:" << *failure;
            co_return;
        }
        // Uses the time after the send, since the wait may have been long. Marking only now keeps
        // an unsent request due.
        lateKeys_.markAsked(request, QDateTime::currentMSecsSinceEpoch());
    }
}

// Works out who may read, replaces the session if someone else holds it, shares it with those who
// lack it, then encrypts. Devices that could not be reached do not stop the message; they stay
// unshared and are tried again at the next send.
QCoro::Task<nlohmann::json> Machine::encrypt(const Room& room, QString type, nlohmann::json content)
{
    const base::Lifeline::Witness alive = lifeline_.witness();
    // The ID and the policy are copied before the first wait, because the caller's room may change
    // or go while this coroutine is suspended.
    const QString roomId = room.id;
    const RotationPolicy policy = RotationPolicy::of(room);
    // One send at a time: two could otherwise each start a session, or share one twice.
    const AsyncLock::Guard guard = co_await shareLock_.acquire();
    requireAlive_(alive);

    // A member who leaves while the key is shared discards the session; the send then starts over.
    for (int attempt = 1;; ++attempt) {
        // Asked anew in each attempt, since a changed membership is what brings the loop round
        // again.
        const QStringList members = co_await members_(roomId);
        requireAlive_(alive);
        // Tracking comes before the refresh, which is given no names and so has only the store to
        // tell it whom to fetch.
        deviceKeyStore_.trackUsers(members);
        co_await refreshDeviceKeys(api_, store_, QStringList());
        requireAlive_(alive);

        QList<StoredDevice> entitled;
        // Only this very device is left out; the user's other devices are entitled like anyone
        // else's.
        for (const StoredDevice& device : DeviceTrust(deviceKeyStore_).trustedDevices(members))
            if (device.userId != device_.userId() || device.deviceId != device_.deviceId())
                entitled.append(device);
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        OutboundSessions::Current current = outbound_.current(roomId, policy, now);
        // If A and B hold the key and only A is entitled, a new session is started. If A, B and C
        // are entitled, the session stays and C is sent it below.
        if (OutboundSessions::sharedBeyond(current, entitled)) {
            qCInfo(cryptoLog) << "New room key: a device that holds the old one is no longer entitled:" << roomId;
            outbound_.discard(roomId);
            current = outbound_.current(roomId, policy, now);
        }
        QList<StoredDevice> lacking;
        for (const StoredDevice& device : entitled)
            if (!OutboundSessions::isSharedWith(current, device.userId, device.deviceId))
                lacking.append(device);
        if (!lacking.isEmpty()) {
            co_await share_(current, lacking);
            requireAlive_(alive);
        }
        // The share waits on the network, and memberLeft may discard the session meanwhile. There
        // is no wait between this check and the encryption, so no departure can slip in between.
        if (outbound_.isCurrent(current)) {
            // Lists the entitled devices that really got the key; one without a usable one-time
            // key is missing from it.
            if (roomKeyShared_) {
                QList<DeviceIdentity> holders;
                for (const StoredDevice& device : entitled)
                    if (OutboundSessions::isSharedWith(current, device.userId, device.deviceId))
                        holders.append(identityOf(device));
                roomKeyShared_(roomId, holders);
            }
            co_return outbound_.encrypt(current, type, content);
        }
        // The third session discarded during its share ends the send with an error instead of
        // looping for as long as members keep leaving.
        if (attempt == 3)
            throw CryptoError(CryptoError::Kind::roomKeyNotShared);
    }
}

// Uses stored Olm sessions where there are some and claims one-time keys only for the rest.
// current lives in the frame of encrypt, which awaits this call, so the reference holds across the
// waits.
QCoro::Task<void> Machine::share_(OutboundSessions::Current& current, QList<StoredDevice> devices)
{
    const base::Lifeline::Witness alive = lifeline_.witness();
    std::vector<std::pair<StoredDevice, Session>> sessions;
    QList<StoredDevice> sessionless;
    for (const StoredDevice& device : devices) {
        const std::optional<std::string> curve = deviceKey(device, "curve25519");
        // Without a curve25519 key no Olm session is possible. The device is not marked, so it
        // counts as lacking again at the next send.
        if (!curve)
            continue;
        if (std::optional<Session> session = olm_.sessionWith(*curve))
            sessions.emplace_back(device, std::move(*session));
        else
            sessionless.append(device);
    }
    if (!sessionless.isEmpty()) {
        std::vector<std::pair<StoredDevice, Session>> claimed = co_await claimSessions_(sessionless);
        requireAlive_(alive);
        for (auto& entry : claimed)
            sessions.push_back(std::move(entry));
    }
    if (sessions.empty())
        co_return;

    // Marks follow the send: if it throws, no device counts as a holder and the next send shares
    // with them again.
    co_await sendOverOlm_(sessions, "m.room_key", outbound_.roomKey(current));
    for (const auto& [device, session] : sessions)
        OutboundSessions::markSharedWith(current, device.userId, device.deviceId);
    outbound_.save(current);
}

QCoro::Task<void> Machine::sendOverOlm_(std::vector<std::pair<StoredDevice, Session>>& sessions, std::string type,
                                       nlohmann::json content)
{
    const base::Lifeline::Witness alive = lifeline_.witness();
    nlohmann::json messages = nlohmann::json::object();
    {
        // All sessions advance in one transaction, committed before any ciphertext leaves; a state
        // lost after sending could encrypt a second message with a used key. The block ends the
        // transaction before the network wait, so none stays open while other code runs.
        Store::Transaction transaction(store_);
        for (auto& [device, session] : sessions)
            messages[device.userId.toStdString()][device.deviceId.toStdString()] =
                olm_.encryptFor(session, device, type, content);
        transaction.commit();
    }
    const QString txnId = QUuid::createUuid().toString(QUuid::Id128);
    const nlohmann::json body{{"messages", messages}};
    co_await api_.call("PUT", "/sendToDevice/m.room.encrypted/" + detail::segment(txnId), body);
    requireAlive_(alive);
}

QCoro::Task<void> Machine::repairWedgedSessions_()
{
    // Taken before the lock, so a sync with nothing to repair never waits for a send in progress.
    const QList<StoredDevice> due = olmRepair_.takeDue(QDateTime::currentMSecsSinceEpoch());
    if (due.isEmpty())
        co_return;
    const base::Lifeline::Witness alive = lifeline_.witness();
    try {
        // Sessions are started one at a time, as for a send.
        const AsyncLock::Guard guard = co_await shareLock_.acquire();
        requireAlive_(alive);
        std::vector<std::pair<StoredDevice, Session>> sessions = co_await claimSessions_(due);
        requireAlive_(alive);
        if (sessions.empty())
            co_return;
        // Saved as used last, the new session is the one everything for the device goes over from now on.
        co_await sendOverOlm_(sessions, "m.dummy", nlohmann::json::object());
        for (const auto& [device, session] : sessions)
            qCInfo(cryptoLog) << "Wedged Olm session replaced: new session with" << device.userId
                              << device.deviceId;
    } catch (const std::exception& error) {
        // This handler also catches the exception that reports the machine gone; that one must go
        // on to the caller rather than be logged as a failed repair.
        if (!alive)
            throw;
        // The next undecryptable message after the interval tries again.
        qCWarning(cryptoLog) << "Olm session not renewed:" << error.what();
    }
}

// Returns at most one session per device, leaving out those without a valid key, so callers must
// pair by device and not by position. The sessions are not stored here; sendOverOlm_ does that
// when it encrypts.
QCoro::Task<std::vector<std::pair<StoredDevice, Session>>> Machine::claimSessions_(QList<StoredDevice> devices)
{
    const base::Lifeline::Witness alive = lifeline_.witness();
    nlohmann::json wanted = nlohmann::json::object();
    for (const StoredDevice& device : devices)
        wanted[device.userId.toStdString()][device.deviceId.toStdString()] = OwnDevice::oneTimeKeyAlgorithm;
    const nlohmann::json body{{"one_time_keys", wanted}, {"timeout", 10000}};
    const nlohmann::json answer = co_await api_.call("POST", "/keys/claim", body);
    requireAlive_(alive);

    std::vector<std::pair<StoredDevice, Session>> sessions;
    const nlohmann::json& claimed = detail::objectAt(answer, "one_time_keys");
    // Goes by the devices asked for, not by the answer, so entries for others are ignored.
    for (const StoredDevice& device : devices) {
        const std::optional<std::string> key = verifiedOneTimeKey(claimed, device);
        if (!key) {
            qCWarning(cryptoLog) << "No valid one-time key for" << device.userId << device.deviceId;
            continue;
        }
        try {
            // The curve25519 key is read without a check, so callers must pass only devices that
            // have one; share_ sorts out the others beforehand. An unusable key costs only this
            // device its session.
            sessions.emplace_back(device, device_.account().outboundSession(*deviceKey(device, "curve25519"), *key));
        } catch (const CryptoError& error) {
            qCWarning(cryptoLog) << "Olm session with" << device.userId << device.deviceId
                                 << "not possible:" << error.what();
        }
    }
    co_return sessions;
}

} // namespace matrix::crypto
