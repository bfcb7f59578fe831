#include "bridge/bridge_run.h"
#include "bridge/fitting_reply.h"
#include "bridge/timing_log.h"
#include "core/diagnostics.h"
#include "core/errors.h"
#include "settings/bridge_settings.h"

namespace zelvo {
namespace {

constexpr qsizetype maxHistoryTurns = 20;
constexpr std::chrono::milliseconds typingTimeout{30000};
const QString busyText = QStringLiteral("⏳ Agent arbeitet noch — bitte warten.");
const QString tooLargeText =
    QStringLiteral("❌ Fehler: Die Antwort war auch gekürzt zu groß für eine Matrix-Nachricht und wurde nicht gesendet.");

// The trimmed text of an m.text message; absent when it is not one or holds nothing to answer.
std::optional<QString> answerableText(const matrix::Event& event)
{
    if (event.type != QStringLiteral("m.room.message") || !event.content.is_object())
        return std::nullopt;
    const auto msgtype = event.content.find("msgtype");
    if (msgtype == event.content.end() || *msgtype != "m.text")
        return std::nullopt;
    // A missing body is the empty text; a body that is not a text is absent.
    const auto body = event.content.find("body");
    if (body == event.content.end() || !body->is_string())
        return std::nullopt;
    QString text = QString::fromStdString(body->get<std::string>()).trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

QStringList withoutRepeats(QStringList list)
{
    list.removeDuplicates();
    return list;
}

} // namespace

void BridgeService::onEvent_(const matrix::Event& event)
{
    if (!run_ || !settings_ || !backend_)
        return;
    Run& run = *run_;
    if (event.sender == run.client->userId()) {
        run.owed->settleEcho(event);
        return;
    }
    if (!settings_->parentUserId || event.sender != *settings_->parentUserId)
        return;
    if (!ownerIdentityTrusted_())
        return;
    const bool beforeStart = event.originServerTs < run.startedAt.toMSecsSinceEpoch();
    // Owed from now on: its key may come after a restart, or never.
    if (event.type == QStringLiteral("m.room.encrypted")) {
        if (!beforeStart && run.client->awaitingKey(event.eventId))
            run.owed->owe(event.roomId, event.eventId);
        return;
    }
    const std::optional<QString> text = answerableText(event);
    if (!text) {
        run.owed->settle(event.eventId);
        return;
    }
    if (beforeStart) {
        // An earlier run owed it an answer, but its key came only now: this run does not answer it.
        if (run.owed->owedByEarlierRun(event.eventId))
            reportInterrupted_(RunRef(this), event.roomId, event.eventId);
        return;
    }
    if (!run.seenEvents.firstSighting(event.eventId))
        return;
    detail::timingMark("event", event.eventId);
    dispatch_(event.roomId, event.eventId, *text);
}

const QString BridgeService::undecryptableText =
    QStringLiteral("⚠️ Eine Nachricht konnte nicht entschlüsselt werden — bitte sende sie noch einmal.");

// The message itself is lost for good; the owner at least learns of it, whichever run it reached.
// History from before any run started was never owed an answer, so it gets no notice either.
QCoro::Task<void> BridgeService::onUndecryptable_(matrix::Event event)
{
    const RunRef ref(this);
    const std::shared_ptr<Run> run = ref.lock();
    if (!run || !run->owed->owes(event.eventId))
        co_return;
    if (!settings_ || !settings_->parentUserId || event.sender != *settings_->parentUserId || !ownerIdentityTrusted_())
        co_return;
    if (co_await reply_(ref, event.roomId, undecryptableText, event.eventId, detail::ReplyKind::undecryptable))
        run->owed->settle(event.eventId);
}

QCoro::Task<void> BridgeService::dispatch_(QString roomId, QString eventId, QString text)
{
    const RunRef ref(this);
    const std::shared_ptr<Backend> backend = backend_; // the backend's call must not outlive it
    std::shared_ptr<Run> run = ref.lock();
    if (!backend || !run)
        co_return;
    if (run->busyRooms.contains(roomId)) {
        co_await reply_(ref, roomId, busyText);
        co_return;
    }
    run->busyRooms.insert(roomId);
    const QList<ChatTurn> history = run->histories.value(roomId);
    // From here until the owner has heard back, a crash or a stop leaves the reply owed.
    run->owed->owe(roomId, eventId);
    // The backend may work for minutes; a stop meanwhile must be able to end the run at once.
    run.reset();
    co_await setTyping_(ref, roomId, true);

    QString reply;
    bool answered = false;
    detail::timingMark("backend-start", eventId);
    try {
        reply = co_await backend->run(text, history);
        answered = true;
    } catch (...) {
        reply = QStringLiteral("❌ Fehler: ") + errorText(std::current_exception());
    }
    detail::timingMark("backend-end", eventId);
    run = ref.lock();
    // The run ended while the backend worked: the reply has nowhere to go. It stays owed, so the
    // next start tells the owner, whether a crash or "Brücke stoppen" ended it.
    if (!run)
        co_return;
    if (answered) {
        QList<ChatTurn>& turns = run->histories[roomId];
        turns << ChatTurn{QStringLiteral("user"), text} << ChatTurn{QStringLiteral("assistant"), reply};
        if (turns.size() > maxHistoryTurns)
            turns.remove(0, turns.size() - maxHistoryTurns);
    }
    // `run` keeps its store open: a reply that went out is settled even if a stop came meanwhile.
    const bool sent = co_await reply_(ref, roomId, reply, eventId, detail::ReplyKind::answer);
    detail::timingMark("answered", eventId);
    if (sent)
        run->owed->settle(eventId);
    if (answered && ref.lock())
        emit_({BridgeState::running, std::nullopt, QDateTime::currentDateTime()});

    if (!ref.lock())
        co_return;
    run->busyRooms.remove(roomId);
    run.reset();
    co_await setTyping_(ref, roomId, false);
}

QCoro::Task<bool> BridgeService::reply_(RunRef ref, QString roomId, QString text, QString repliesTo,
                                        detail::ReplyKind kind)
{
    const std::shared_ptr<Run> run = ref.lock();
    if (!run)
        co_return false;
    const matrix::Room* room = run->client->room(roomId);
    if (run->client->encryptionEnabled() && room && room->encryptionAlgorithm()) {
        co_await prepareRoomKeys_(run, roomId);
        if (!ref.lock())
            co_return false;
    }
    std::exception_ptr failure;
    try {
        std::function<QString(int)> transactionIds;
        if (!repliesTo.isEmpty())
            transactionIds = [=](int attempt) { return detail::OwedReplies::transactionId(repliesTo, kind, attempt); };
        co_await detail::sendFittingReply(*run->client, roomId, text, std::move(transactionIds));
        co_return true;
    } catch (...) {
        failure = std::current_exception();
        diagnostic(QStringLiteral("ZELVO-SEND fehlgeschlagen: ") + errorText(failure));
    }
    // The owner must hear that an answer was lost, not only the diagnostics.
    if (detail::isTooLarge(failure) && ref.lock()) {
        try {
            // Named: see sendFittingReply.
            const QString transactionId =
                repliesTo.isEmpty() ? QString()
                                    : detail::OwedReplies::transactionId(repliesTo, detail::ReplyKind::tooLarge, 0);
            co_await run->client->sendText(roomId, tooLargeText, matrix::Client::TextFormat::plain, transactionId);
            co_return true;
        } catch (...) {
            diagnostic(QStringLiteral("ZELVO-SEND fehlgeschlagen: ") + errorText(std::current_exception()));
        }
    }
    co_return false;
}

// Makes the members' device lists current so the room key reaches every device that may read the reply.
QCoro::Task<void> BridgeService::prepareRoomKeys_(std::shared_ptr<Run> run, QString roomId)
{
    matrix::Client& client = *run->client;
    try {
        const QStringList listed = co_await client.joinedAndInvitedMembers(roomId);
        const QStringList members = withoutRepeats(listed);
        QStringList others = members;
        others.removeAll(client.userId());
        co_await client.updateUserDeviceKeys(others);
        QStringList devices;
        for (const matrix::DeviceIdentity& device : client.knownDevices(members))
            devices << device.userId + QLatin1Char('/') + device.deviceId;
        diagnostic(QStringLiteral("ZELVO-E2EE Raum ") + roomId + QStringLiteral(": teile Schlüssel mit ")
                   + QString::number(devices.size()) + QStringLiteral(" Geräten (") + devices.join(QStringLiteral(", "))
                   + QLatin1Char(')'));
    } catch (...) {
        diagnostic(QStringLiteral("ZELVO-E2EE updateUserDeviceKeys fehlgeschlagen: ")
                   + errorText(std::current_exception()));
    }
}

QCoro::Task<void> BridgeService::setTyping_(RunRef ref, QString roomId, bool typing)
{
    const std::shared_ptr<Run> run = ref.lock();
    if (!run)
        co_return;
    try {
        co_await run->client->setTyping(roomId, typing, typing ? typingTimeout : std::chrono::milliseconds{});
    } catch (...) {
    }
}

} // namespace zelvo
