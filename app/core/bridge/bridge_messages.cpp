#include "core/bridge/bridge_run.h"
#include "core/bridge/fitting_reply.h"
#include "core/bridge/timing_log.h"
#include "common/diagnostics.h"
#include "common/errors.h"
#include "core/platform/platform_texts.h"
#include "core/settings/bridge_settings.h"

#include <algorithm>

namespace zelvo {
namespace {

constexpr qsizetype maxHistoryTurns = 20;
constexpr qsizetype maxSessionNameLength = 64;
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

// A device's name or ID is its own choice: one short line of it, nothing that could shape the message.
QString oneShortLine(const QString& text)
{
    QString line = text.left(maxSessionNameLength);
    for (QChar& c : line)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format
            || c.category() == QChar::Separator_Line || c.category() == QChar::Separator_Paragraph)
            c = QLatin1Char(' ');
    return line.simplified();
}

} // namespace

// The second gate, apart from the client's decryption: what is handed on was decrypted from a
// session that a device of its sender shared, the device is trusted now, the room is encrypted, and it
// is no state event. Plain text — which the homeserver or a holder of the owner's token can post —
// never is.
bool BridgeService::authenticated_(const Run& run, const matrix::Event& event)
{
    const matrix::Room* room = run.client->room(event.roomId);
    if (!event.decryptedFrom || event.stateKey || !room || !room->encryptionAlgorithm())
        return false;
    const QList<matrix::DeviceIdentity> trusted = run.client->knownDevices({event.sender});
    return std::any_of(trusted.begin(), trusted.end(), [&](const matrix::DeviceIdentity& device) {
        return device.deviceId == event.decryptedFrom->sharerDevice;
    });
}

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
    if (!authenticated_(run, event)) {
        if (!beforeStart && !event.stateKey && answerableText(event))
            tellOnlyEncrypted_(event.roomId);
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
        // Written while no run was there to answer. Running it now could start an agent's command hours
        // later by surprise, so it is only counted, and marked so no later run counts it again.
        else if (run.client->markHandled(event))
            ++run.missedWhileStopped[event.roomId];
        return;
    }
    // Handled once for good, whatever ID or time the homeserver serves it under again; marked together
    // with the debt dispatch_ takes on, in one write.
    matrix::Store::Transaction accepted(*run.store);
    if (!run.client->markHandled(event))
        return;
    detail::timingMark("event", event.eventId);
    dispatch_(event.roomId, event.eventId, *text);
    accepted.commit();
}

const QString BridgeService::onlyEncryptedText =
    QStringLiteral("🔒 Die KI antwortet nur im verschlüsselten Chat — Nachrichten in diesem unverschlüsselten Raum "
                   "werden nicht weitergegeben.");

// Once per room and run, in the clear: the room has no encryption to answer in.
void BridgeService::tellOnlyEncrypted_(const QString& roomId)
{
    const matrix::Room* room = run_->client->room(roomId);
    if (!room || room->encryptionAlgorithm() || run_->toldPlainRooms.contains(roomId))
        return;
    run_->toldPlainRooms.insert(roomId);
    reply_(RunRef(this), roomId, onlyEncryptedText);
}

QString BridgeService::missedWhileStoppedText(int count)
{
    if (count == 1)
        return QStringLiteral("⏸️ Eine Nachricht kam an, während die Brücke gestoppt war — sie wird nicht beantwortet. "
                              "Schick sie bitte noch einmal, wenn du die Antwort noch brauchst.");
    return QStringLiteral("⏸️ %1 Nachrichten kamen an, während die Brücke gestoppt war — sie werden nicht beantwortet. "
                          "Schick bitte noch einmal, was du davon noch brauchst.")
        .arg(count);
}

// One notice per room and sync for what that sync brought from before the start.
void BridgeService::tellMissed_()
{
    for (auto [roomId, count] : std::exchange(run_->missedWhileStopped, {}).asKeyValueRange())
        reply_(RunRef(this), roomId, missedWhileStoppedText(count));
}

QString BridgeService::refusedSessionText(const matrix::DeviceIdentity& device)
{
    const QString id = oneShortLine(device.deviceId);
    const QString name = oneShortLine(device.displayName);
    const QString session = name.isEmpty() ? id : quoted(name) + QStringLiteral(" (") + id + QLatin1Char(')');
    return QStringLiteral("⚠️ Deine Sitzung ") + session
         + QStringLiteral(" ist nicht verifiziert — ihre Nachrichten werden nicht weitergegeben. Verifiziere sie von "
                          "einer anderen, schon verifizierten Sitzung aus und sende die Nachricht dann noch einmal.");
}

// Once per session and run: the owner's message from it will not decrypt, and without this nobody
// would know why.
void BridgeService::onRefusedSharer_(const matrix::DeviceIdentity& device)
{
    if (!run_ || !settings_ || device.userId != settings_->parentUserId || !ownerIdentityTrusted_()
        || run_->toldRefusedSessions.contains(device.deviceId))
        return;
    run_->toldRefusedSessions.insert(device.deviceId);
    const QString text = refusedSessionText(device);
    if (current_.state == BridgeState::running)
        emit_({BridgeState::running, text, QDateTime::currentDateTime()});
    if (const std::optional<QString> chat = run_->client->directChatWith(device.userId))
        reply_(RunRef(this), *chat, text);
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
    if (run->client->encryptionEnabled() && room && room->encryptionAlgorithm() && settings_ && settings_->parentUserId) {
        const QString owner = *settings_->parentUserId; // named: see sendFittingReply
        co_await prepareRoomKeys_(run, roomId, owner);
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

// Makes the owner's device list current so the room key reaches every device of the owner, the only
// reader of a reply.
QCoro::Task<void> BridgeService::prepareRoomKeys_(std::shared_ptr<Run> run, QString roomId, QString owner)
{
    matrix::Client& client = *run->client;
    // Named: GCC 12 cannot take a braced list inside a co_await.
    const QStringList readers{owner};
    try {
        co_await client.updateUserDeviceKeys(readers);
        QStringList devices;
        for (const matrix::DeviceIdentity& device : client.knownDevices(readers))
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
