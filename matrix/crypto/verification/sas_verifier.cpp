/*
 * Connects the verification desk, which decides what happens, to the homeserver, the store and the
 * user interface. Incoming events are put into inbox_, and work_ feeds them to the desk one by one
 * from the event loop. User actions and the deadline timer call the desk directly. After a step,
 * afterDesk_ collects the results: messages go to outbox_ for drainOutbox_ to send, the timer is
 * set anew, and notices become signals. Coroutines that use members after an await test a lifeline
 * witness first, because the verifier may be gone by then.
 */
#include "matrix/crypto/verification/sas_verifier.h"

#include "matrix/client/api.h"
#include "matrix/client/json_access.h"
#include "matrix/client_error.h"
#include "matrix/crypto/canonical_json.h"
#include "matrix/crypto/crypto_error.h"
#include "matrix/crypto/crypto_log.h"
#include "matrix/crypto/device_directory.h"
#include "matrix/crypto/device_keys.h"
#include "matrix/crypto/device_tracking.h"
#include "matrix/crypto/identities.h"
#include "matrix/crypto/own_cross_signing.h"
#include "matrix/crypto/own_device.h"
#include "matrix/crypto/verification/sas_emoji.h"
#include "matrix/store/store.h"

#include "base/cancelled.h"

#include <QDateTime>
#include <QPointer>
#include <QUuid>

#include <stdexcept>

namespace matrix::crypto {
namespace {

constexpr char verificationPrefix[] = "m.key.verification.";

qint64 now() { return QDateTime::currentMSecsSinceEpoch(); }

// Thirty-two hex digits without braces or dashes, usable unescaped in a path. Serves both as a
// request's transaction ID and as the flow ID of a to-device verification.
QString newTransactionId() { return QUuid::createUuid().toString(QUuid::Id128); }

std::optional<std::string> stringAt(const nlohmann::json& json, const char* member)
{
    const auto found = json.find(member);
    return found != json.end() && found->is_string() ? std::optional(found->get<std::string>()) : std::nullopt;
}

ShortAuthString shortAuthString(const VerificationNotice& notice)
{
    ShortAuthString code;
    code.decimals = notice.code.decimals;
    // The decimals are filled in regardless; the emoji list stays empty when the two sides did not
    // agree on emoji. The numbers are in range for the table because shortCode masks them to six
    // bits.
    if (notice.emoji)
        for (const int number : notice.code.emoji) {
            const SasEmoji& emoji = sasEmojiTable()[std::size_t(number)];
            code.emoji.append({QString::fromUtf8(emoji.symbol), QString::fromUtf8(emoji.description),
                               QString::fromUtf8(emoji.germanName)});
        }
    return code;
}

} // namespace

SasVerifier::SasVerifier(Api& api, Store& store, const OwnDevice& device)
    : api_(api), store_(store), deviceKeyStore_(store), cryptoStore_(store), userId_(device.userId()),
      deviceId_(device.deviceId()), deviceKey_(device.keys().ed25519),
      desk_([this] { return us_(); }, [this](const QString& deviceId) { return partnerDevice_(deviceId); })
{
    deadline_.setSingleShot(true);
    connect(&deadline_, &QTimer::timeout, this, [this] { stepSafely_([this] { desk_.tick(now()); }); });
}

// Ends the witnesses the coroutines hold, so one resumed after this returns before it touches a
// member.
SasVerifier::~SasVerifier() { lifeline_.end(); }

VerifyingDevice SasVerifier::us_() const
{
    VerifyingDevice us{userId_, deviceId_, deviceKey_, std::nullopt, true};
    // Our master key is vouched for only once the server holds it, so the other side can check it.
    if (const std::optional<OwnCrossSigning> keys = OwnCrossSigning::load(cryptoStore_); keys && keys->published())
        us.masterKey = keys->master().publicKey();
    return us;
}

std::optional<VerifyingDevice> SasVerifier::partnerDevice_(const QString& deviceId) const
{
    // The lookup is limited to the current partner's stored devices. An unknown device or one
    // without an ed25519 key gives nothing, and work_ takes that as the cue to fetch the partner's
    // keys.
    const QString partner = desk_.partner();
    for (const StoredDevice& device : deviceKeyStore_.deviceKeys({partner})) {
        if (device.deviceId != deviceId)
            continue;
        const std::optional<std::string> key = deviceKey(device, "ed25519");
        if (!key)
            return std::nullopt;
        VerifyingDevice verifying{partner, deviceId, *key, std::nullopt, false};
        if (const std::optional<StoredIdentity> identity = deviceKeyStore_.identity(partner)) {
            verifying.masterKey = crossSigningPublicKey(identity->master, partner.toStdString(), "master");
            // Key IDs of devices and of cross-signing keys share one namespace: a device named like the
            // master key could pass off one for the other.
            if (verifying.masterKey && deviceId.toStdString() == *verifying.masterKey) {
                qCWarning(cryptoLog) << "A device of" << partner << "is named like its master key; not verified";
                return std::nullopt;
            }
            // Records whether this device itself signed the master key, which is a different
            // matter from the master key being known. Without a master key it stays false.
            verifying.masterSignedByDevice = verifying.masterKey
                && hasValidSignature(identity->master, partner.toStdString(), deviceId.toStdString(), *key);
        }
        return verifying;
    }
    return std::nullopt;
}

bool SasVerifier::takeToDevice(const nlohmann::json& event)
{
    const std::optional<std::string> type = stringAt(event, "type");
    if (!type || !type->starts_with(verificationPrefix))
        return false;
    const std::optional<std::string> sender = stringAt(event, "sender");
    const auto content = event.find("content");
    // True means the event was a verification message, not that it was usable: a malformed one is
    // dropped here, and the caller need not offer it elsewhere.
    if (!sender || content == event.end() || !content->is_object())
        return true;
    InboundVerification message;
    message.sender = QString::fromStdString(*sender);
    message.type = *type;
    message.content = *content;
    take_(std::move(message));
    return true;
}

void SasVerifier::takeToDevice(const OlmPayload& received)
{
    InboundVerification message;
    message.sender = QString::fromStdString(received.payload.value("sender", ""));
    // An Olm payload is tied to a device by its curve25519 key, not by what its content claims. If
    // no stored device of the sender has that key, senderDevice stays empty.
    for (const StoredDevice& known : deviceKeyStore_.deviceKeys({message.sender}))
        if (deviceKey(known, "curve25519") == received.senderKey)
            message.senderDevice = known.deviceId;
    message.type = received.payload.value("type", "");
    message.content = received.payload.value("content", nlohmann::json::object());
    take_(std::move(message));
}

void SasVerifier::takeRoomEvent(const Event& event)
{
    // In a room a request travels as an m.room.message, while the later steps have event types of
    // their own. Each room message is therefore passed on as a request here, whatever its msgtype.
    const std::string type = event.type == QLatin1String("m.room.message") ? verification::request : event.type.toStdString();
    take_({VerificationTransport::inRoom,
           event.sender,
           event.decryptedFrom ? std::optional(event.decryptedFrom->sharerDevice) : std::nullopt,
           type,
           event.content,
           event.roomId,
           event.eventId,
           event.originServerTs});
}

void SasVerifier::take_(InboundVerification message)
{
    inbox_.push_back(std::move(message));
    // Handled once the sync that brought it is applied, outside its transaction.
    if (!working_) {
        working_ = true;
        QMetaObject::invokeMethod(this, [this] { work_(); }, Qt::QueuedConnection);
    }
}

QCoro::Task<void> SasVerifier::work_()
{
    const base::Lifeline::Witness alive = lifeline_.witness();
    // Once per batch: messages naming ever new devices must not each cost a keys/query.
    bool refreshed = false;
    while (!inbox_.empty()) {
        // Taken out of the queue before the await below, since take_ can append to inbox_ in the
        // meantime.
        InboundVerification message = std::move(inbox_.front());
        inbox_.pop_front();
        const std::optional<std::string> fromDevice = stringAt(message.content, "from_device");
        // A fetch is worth it just for a message of the current partner that names a device we do
        // not hold. Three such messages from three new devices in one batch cost one fetch; the
        // second and third go to the desk with what that fetch brought.
        if (!refreshed && message.sender == desk_.partner() && fromDevice
            && !partnerDevice_(QString::fromStdString(*fromDevice))) {
            refreshed = true;
            // Named, not a braced temporary: GCC 12 destroys one inside a co_await twice.
            const QStringList partner{desk_.partner()};
            try {
                co_await refreshDeviceKeys(api_, store_, partner);
            } catch (const std::exception& error) {
                // Not fatal: the message still goes to the desk, which then works with the keys
                // already stored.
                qCWarning(cryptoLog) << "Device keys of the verification partner not fetched:" << error.what();
            }
            if (!alive)
                co_return;
        }
        stepSafely_([&] { desk_.receive(message, now()); });
        // The step emits signals, and a slot may have deleted the verifier, so this check is
        // needed although nothing was awaited.
        if (!alive)
            co_return;
    }
    // Cleared at the regular end alone; the early returns above mean the object is gone and must
    // not be written to.
    working_ = false;
}

void SasVerifier::stepSafely_(const std::function<void()>& step)
{
    // A store that fails must not end the verifier: the step is lost, the verification times out.
    try {
        step();
        afterDesk_();
    } catch (const std::exception& error) {
        qCWarning(cryptoLog) << "Verification step failed:" << error.what();
    }
}

void SasVerifier::afterDesk_()
{
    // Queued and sent before the notices are told, because a slot reacting to a notice may delete
    // the verifier, and nothing after that could touch the queue.
    for (OutboundVerification& message : desk_.takeOutbound())
        outbox_.push_back(std::move(message));
    // While a drain is running it finds the new messages itself. A second one would send alongside
    // it and could break their order.
    if (!outbox_.empty() && !sending_)
        drainOutbox_();
    rearm_();
    // Turns null when a slot deletes the verifier, which stops the loop before the next tell_.
    // This has to stay the last part of the method.
    const QPointer<SasVerifier> self(this);
    for (const VerificationNotice& notice : desk_.takeNotices()) {
        tell_(notice);
        if (!self)
            return;
    }
}

void SasVerifier::rearm_()
{
    const std::optional<qint64> deadline = desk_.deadline();
    if (!deadline) {
        deadline_.stop();
        return;
    }
    // A deadline already past gives 0 instead of a negative interval, so the timer fires on the
    // next turn of the event loop. Starting a running timer replaces its old deadline.
    deadline_.start(std::chrono::milliseconds(std::max<qint64>(0, *deadline - now())));
}

void SasVerifier::tell_(const VerificationNotice& notice)
{
    switch (notice.kind) {
    case VerificationNotice::Kind::requestArrived: {
        // The bare IDs are the fallback; a device found in the store replaces them with its full
        // identity.
        DeviceIdentity device{notice.device.userId, notice.device.deviceId, {}};
        for (const StoredDevice& known : deviceKeyStore_.deviceKeys({notice.device.userId}))
            if (known.deviceId == notice.device.deviceId)
                device = identityOf(known);
        Q_EMIT requestArrived(device);
        return;
    }
    case VerificationNotice::Kind::shortCode:
        Q_EMIT shortAuthStringReady(shortAuthString(notice));
        return;
    case VerificationNotice::Kind::verified:
        verified_(notice);
        return;
    case VerificationNotice::Kind::cancelled:
        Q_EMIT cancelled(notice.cancelCode, notice.byPartner);
        return;
    }
}

void SasVerifier::verified_(const VerificationNotice& notice)
{
    const QString partner = notice.device.userId;
    const QString masterKey = QString::fromStdString(notice.masterKey);
    // The identity is recorded before anything is signed or announced. If that is refused, the
    // user sees a cancellation, marked as not coming from the partner, in place of a success.
    if (!recordVerifiedIdentity(deviceKeyStore_, partner, masterKey)) {
        // The server serves another master key than the one the verification began with.
        Q_EMIT cancelled(QString::fromLatin1(cancelCodeName(CancelCode::keyMismatch)), false);
        return;
    }
    deviceKeyStore_.markUsersOutdated({partner});
    // Not awaited: verified is emitted without waiting for the upload, and an upload that fails is
    // merely logged. The local record of the verification does not depend on it.
    signMasterKey_(deviceKeyStore_.identity(partner)->master, notice.masterKey);
    Q_EMIT verified(partner);
}

// The arguments are taken by value because the coroutine goes on after verified_ has returned and
// its notice may be gone.
QCoro::Task<void> SasVerifier::signMasterKey_(nlohmann::json masterKey, std::string masterKeyId)
{
    const std::optional<OwnCrossSigning> keys = OwnCrossSigning::load(cryptoStore_);
    if (!keys || !keys->published()) {
        qCWarning(cryptoLog) << "Verified user not signed: our cross-signing keys are not on the server";
        co_return;
    }
    const nlohmann::json body = keys->userSignatureBody(masterKey, masterKeyId, userId_.toStdString());
    try {
        const nlohmann::json answer = co_await api_.call("POST", "/keys/signatures/upload", body);
        // The endpoint can answer with success and still list rejected signatures under
        // "failures", so the absence of an exception is not enough.
        if (!detail::objectAt(answer, "failures").empty())
            qCWarning(cryptoLog) << "Homeserver did not take the signature of the verified user";
    } catch (const base::Cancelled&) {
    } catch (const std::exception& error) {
        qCWarning(cryptoLog) << "Signature of the verified user not uploaded:" << error.what();
    }
}

QCoro::Task<void> SasVerifier::drainOutbox_()
{
    const base::Lifeline::Witness alive = lifeline_.witness();
    // Together with the await in the loop, this keeps messages in the order the desk made them:
    // the next one is not sent until the previous call has ended.
    sending_ = true;
    while (!outbox_.empty()) {
        OutboundVerification message = std::move(outbox_.front());
        // Removed before sending, so a message that fails is not tried again and does not hold up
        // those behind it.
        outbox_.pop_front();
        try {
            co_await send_(std::move(message));
        } catch (const base::Cancelled&) {
        } catch (const std::exception& error) {
            // The verification then ends by its time-out on both sides.
            if (alive)
                qCWarning(cryptoLog) << "Verification message not sent:" << error.what();
        }
        if (!alive)
            co_return;
    }
    sending_ = false;
}

QCoro::Task<void> SasVerifier::send_(OutboundVerification message)
{
    const QString type = QString::fromStdString(message.type);
    if (message.transport == VerificationTransport::inRoom) {
        // The transaction ID is new for each call, because a homeserver treats a repeated one as
        // the same request and would not send the second message.
        co_await api_.call("PUT", "/rooms/" + detail::segment(message.roomId) + "/send/" + detail::segment(type) + '/'
                                      + detail::segment(newTransactionId()),
                           message.content);
        co_return;
    }
    nlohmann::json perDevice = nlohmann::json::object();
    // Each listed device gets the same content. The body nests as messages, then user ID, then
    // device ID, then content.
    for (const QString& device : message.devices)
        perDevice[device.toStdString()] = message.content;
    const nlohmann::json body{{"messages", {{desk_.partner().toStdString(), perDevice}}}};
    co_await api_.call("PUT", "/sendToDevice/" + detail::segment(type) + '/' + detail::segment(newTransactionId()), body);
}

void SasVerifier::setPartner(const QString& userId) { desk_.setPartner(userId); }

IdentityTrust SasVerifier::identityTrust(const QString& userId) const
{
    return crypto::identityTrust(deviceKeyStore_, userId);
}

void SasVerifier::accept()
{
    desk_.accept(now());
    // Each call into the desk is followed by this, or its messages would stay unsent and its
    // notices untold. Unlike in stepSafely_, an exception here reaches the caller.
    afterDesk_();
}

void SasVerifier::confirmMatch()
{
    desk_.confirm(now());
    afterDesk_();
}

void SasVerifier::reportMismatch()
{
    desk_.reportMismatch();
    afterDesk_();
}

void SasVerifier::cancel()
{
    desk_.cancel();
    afterDesk_();
}

QCoro::Task<void> SasVerifier::requestInRoom(QString roomId, QString fallbackBody)
{
    if (desk_.partner().isEmpty())
        throw std::logic_error("verification requested without a partner");
    const base::Lifeline::Witness alive = lifeline_.witness();
    // Ends a verification still running, so its cancellation is queued before the new request is
    // made.
    cancel();
    const nlohmann::json request = desk_.roomRequest(fallbackBody);
    const nlohmann::json answer = co_await api_.call(
        "PUT", "/rooms/" + detail::segment(roomId) + "/send/m.room.message/" + detail::segment(newTransactionId()),
        request);
    if (!alive)
        co_return;
    const std::optional<QString> eventId = detail::stringAt(answer, "event_id");
    // The event ID identifies an in-room verification in the messages that follow, so without a
    // usable one the flow cannot go on.
    if (!eventId || !usableEventId(*eventId))
        throw ClientError(ClientError::Kind::badSendAnswer, roomId);
    desk_.requestSentInRoom(roomId, *eventId, now());
    afterDesk_();
}

QCoro::Task<void> SasVerifier::requestToDevice()
{
    // Kept as a copy, so the whole request goes to one user even if setPartner is called during an
    // await.
    const QString partner = desk_.partner();
    if (partner.isEmpty())
        throw std::logic_error("verification requested without a partner");
    const base::Lifeline::Witness alive = lifeline_.witness();
    cancel();
    // Named for the same reason as in work_. Here a failed fetch is not caught and ends the
    // request, since the device list decides whom to ask.
    const QStringList partners{partner};
    co_await refreshDeviceKeys(api_, store_, partners);
    if (!alive)
        co_return;
    QStringList devices;
    for (const StoredDevice& device : deviceKeyStore_.deviceKeys({partner}))
        devices.append(device.deviceId);
    // Checked after the refresh, so it means that the store holds no device of the partner even
    // with newly fetched keys.
    if (devices.isEmpty())
        throw CryptoError(CryptoError::Kind::noDeviceToVerify);
    // One flow ID is shared by all devices, so an answer from whichever of them belongs to this
    // verification. The HTTP request below has a transaction ID of its own.
    const QString flowId = newTransactionId();
    nlohmann::json perDevice = nlohmann::json::object();
    for (const QString& device : devices)
        perDevice[device.toStdString()] = desk_.toDeviceRequest(flowId, now());
    const nlohmann::json body{{"messages", {{partner.toStdString(), perDevice}}}};
    co_await api_.call("PUT", "/sendToDevice/" + QString::fromLatin1(verification::request) + '/' + newTransactionId(),
                       body);
    if (!alive)
        co_return;
    // The desk learns of the request once the server has taken it; if the call throws, no flow is
    // started. It also gets the list of devices that were asked.
    desk_.requestSentToDevice(devices, flowId, now());
    afterDesk_();
}

} // namespace matrix::crypto
