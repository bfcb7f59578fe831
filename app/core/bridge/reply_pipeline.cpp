#include "core/bridge/reply_pipeline.h"

#include "core/bridge/fitting_reply.h"
#include "core/bridge/owner_notices.h"
#include "core/bridge/timing_log.h"
#include "common/diagnostics.h"
#include "common/errors.h"

#include "matrix/client.h"
#include "matrix/store/store.h"

#include <algorithm>

namespace zelvo::detail {
namespace {

constexpr qsizetype maxHistoryTurns = 20;
constexpr std::chrono::milliseconds typingTimeout{30000};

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

} // namespace

// Every task below holds its run, and with it this part, while it touches the part; dispatch_, which
// lets go of it while the backend works, locks it again through a copy of the handle.

ReplyPipeline::ReplyPipeline(RunHandle run, matrix::Store& store, std::optional<QString> owner,
                             std::shared_ptr<Backend> backend, StatusHooks hooks)
    : run_(std::move(run)), owner_(std::move(owner)), backend_(std::move(backend)), hooks_(std::move(hooks)),
      startedAt_(QDateTime::currentDateTime()), owed_(store)
{
}

ReplyPipeline::~ReplyPipeline() = default;

bool ReplyPipeline::authenticated(const matrix::Event& event, const matrix::Room* room,
                                  const std::function<QList<matrix::DeviceIdentity>()>& senderDevices)
{
    if (!event.decryptedFrom || event.stateKey || !room || !room->encryptionAlgorithm())
        return false;
    const QList<matrix::DeviceIdentity> trusted = senderDevices();
    return std::any_of(trusted.begin(), trusted.end(), [&](const matrix::DeviceIdentity& device) {
        return device.deviceId == event.decryptedFrom->sharerDevice;
    });
}

void ReplyPipeline::accept(const matrix::Event& event)
{
    const std::shared_ptr<Run> run = run_.lock();
    if (!run)
        return;
    matrix::Client& client = *run->client;
    if (event.sender == client.userId()) {
        owed_.settleEcho(event);
        return;
    }
    if (!owner_ || event.sender != *owner_)
        return;
    if (!hooks_.ownerTrusted())
        return;
    const bool beforeStart = event.originServerTs < startedAt_.toMSecsSinceEpoch();
    // Owed from now on: its key may come after a restart, or never.
    if (event.type == QStringLiteral("m.room.encrypted")) {
        if (!beforeStart && client.awaitingKey(event.eventId))
            owed_.owe(event.roomId, event.eventId);
        return;
    }
    if (!authenticated(event, client.room(event.roomId), [&] { return client.knownDevices({event.sender}); })) {
        if (!beforeStart && !event.stateKey && answerableText(event))
            tellOnlyEncrypted_(event.roomId);
        return;
    }
    const std::optional<QString> text = answerableText(event);
    if (!text) {
        owed_.settle(event.eventId);
        return;
    }
    if (beforeStart) {
        // An earlier run owed it an answer, but its key came only now: this run does not answer it.
        if (owed_.owedByEarlierRun(event.eventId))
            reportInterrupted_(event.roomId, event.eventId);
        // Written while no run was there to answer. Running it now could start an agent's command hours
        // later by surprise, so it is only counted, and marked so no later run counts it again.
        else if (client.markHandled(event))
            ++missedWhileStopped_[event.roomId];
        return;
    }
    // Handled once for good, whatever ID or time the homeserver serves it under again; marked together
    // with the debt dispatch_ takes on, in one write.
    matrix::Store::Transaction accepted(*run->store);
    if (!client.markHandled(event))
        return;
    timingMark("event", event.eventId);
    dispatch_(event.roomId, event.eventId, *text);
    accepted.commit();
}

// Once per room and run, in the clear: the room has no encryption to answer in.
void ReplyPipeline::tellOnlyEncrypted_(const QString& roomId)
{
    const std::shared_ptr<Run> run = run_.lock();
    const matrix::Room* room = run ? run->client->room(roomId) : nullptr;
    if (!room || room->encryptionAlgorithm() || toldPlainRooms_.contains(roomId))
        return;
    toldPlainRooms_.insert(roomId);
    reply_(roomId, onlyEncryptedText);
}

void ReplyPipeline::tellMissed()
{
    for (auto [roomId, count] : std::exchange(missedWhileStopped_, {}).asKeyValueRange())
        reply_(roomId, missedWhileStoppedText(count));
}

// Once per session and run: the owner's message from it will not decrypt, and without this nobody
// would know why.
void ReplyPipeline::sharerRefused(const matrix::DeviceIdentity& device)
{
    const std::shared_ptr<Run> run = run_.lock();
    if (!run || device.userId != owner_ || !hooks_.ownerTrusted() || toldRefusedSessions_.contains(device.deviceId))
        return;
    toldRefusedSessions_.insert(device.deviceId);
    const QString text = refusedSessionText(device);
    hooks_.sessionRefused(text);
    if (const std::optional<QString> chat = run->client->directChatWith(device.userId))
        reply_(*chat, text);
}

// Whichever run it reached. History from before any run started was never owed an answer, so it gets
// no notice either.
QCoro::Task<void> ReplyPipeline::undecryptable(matrix::Event event)
{
    const std::shared_ptr<Run> run = run_.lock();
    if (!run || !owed_.owes(event.eventId))
        co_return;
    if (!owner_ || event.sender != *owner_ || !hooks_.ownerTrusted())
        co_return;
    if (co_await reply_(event.roomId, undecryptableText, event.eventId, ReplyKind::undecryptable))
        owed_.settle(event.eventId);
}

QCoro::Task<void> ReplyPipeline::dispatch_(QString roomId, QString eventId, QString text)
{
    const RunHandle handle = run_;
    const std::shared_ptr<Backend> backend = backend_; // the backend's call must not outlive it
    std::shared_ptr<Run> run = handle.lock();
    if (!run)
        co_return;
    if (busyRooms_.contains(roomId)) {
        co_await reply_(roomId, busyText);
        co_return;
    }
    busyRooms_.insert(roomId);
    const QList<ChatTurn> history = histories_.value(roomId);
    // From here until the owner has heard back, a crash or a stop leaves the reply owed.
    owed_.owe(roomId, eventId);
    // The backend may work for minutes; a stop meanwhile must be able to end the run at once.
    run.reset();
    co_await setTyping_(roomId, true);

    QString reply;
    bool answered = false;
    timingMark("backend-start", eventId);
    try {
        reply = co_await backend->run(text, history);
        answered = true;
    } catch (...) {
        reply = QStringLiteral("❌ Fehler: ") + errorText(std::current_exception());
    }
    timingMark("backend-end", eventId);
    run = handle.lock();
    // The run ended while the backend worked: the reply has nowhere to go. It stays owed, so the
    // next start tells the owner, whether a crash or "Brücke stoppen" ended it.
    if (!run)
        co_return;
    if (answered) {
        QList<ChatTurn>& turns = histories_[roomId];
        turns << ChatTurn{QStringLiteral("user"), text} << ChatTurn{QStringLiteral("assistant"), reply};
        if (turns.size() > maxHistoryTurns)
            turns.remove(0, turns.size() - maxHistoryTurns);
    }
    // `run` keeps its store open: a reply that went out is settled even if a stop came meanwhile.
    const bool sent = co_await reply_(roomId, reply, eventId, ReplyKind::answer);
    timingMark("answered", eventId);
    if (sent)
        owed_.settle(eventId);
    if (answered && handle.lock())
        hooks_.answered();

    if (!handle.lock())
        co_return;
    busyRooms_.remove(roomId);
    run.reset();
    co_await setTyping_(roomId, false);
}

QCoro::Task<bool> ReplyPipeline::reply_(QString roomId, QString text, QString repliesTo, ReplyKind kind)
{
    const std::shared_ptr<Run> run = run_.lock();
    if (!run)
        co_return false;
    const matrix::Room* room = run->client->room(roomId);
    if (owner_ && run->client->encryptionEnabled() && room && room->encryptionAlgorithm()) {
        co_await refreshOwnerDevices_(*owner_);
        if (!run_.lock())
            co_return false;
    }
    std::exception_ptr failure;
    try {
        std::function<QString(int)> transactionIds;
        if (!repliesTo.isEmpty())
            transactionIds = [=](int attempt) { return OwedReplies::transactionId(repliesTo, kind, attempt); };
        co_await sendFittingReply(*run->client, roomId, text, std::move(transactionIds));
        co_return true;
    } catch (...) {
        failure = std::current_exception();
        diagnostic(QStringLiteral("ZELVO-SEND fehlgeschlagen: ") + errorText(failure));
    }
    // The owner must hear that an answer was lost, not only the diagnostics.
    if (isTooLarge(failure) && run_.lock()) {
        try {
            // Named: see sendFittingReply.
            const QString transactionId =
                repliesTo.isEmpty() ? QString() : OwedReplies::transactionId(repliesTo, ReplyKind::tooLarge, 0);
            co_await run->client->sendText(roomId, tooLargeText, matrix::Client::TextFormat::plain, transactionId);
            co_return true;
        } catch (...) {
            diagnostic(QStringLiteral("ZELVO-SEND fehlgeschlagen: ") + errorText(std::current_exception()));
        }
    }
    co_return false;
}

// Once per run, after its first sync: each message an earlier run left unanswered gets one notice in
// its room. The message itself is never run again, so nothing is ever answered twice. One still
// waiting for its key is told about when its fate is known: decrypted now, or given up.
QCoro::Task<void> ReplyPipeline::reportInterruptedExchanges()
{
    const std::shared_ptr<Run> run = run_.lock();
    if (!run)
        co_return;
    const QList<OpenExchange> earlier = owed_.owedByEarlierRuns();
    for (const OpenExchange& exchange : earlier) {
        if (!run_.lock())
            co_return;
        if (!owed_.owedByEarlierRun(exchange.eventId) || run->client->awaitingKey(exchange.eventId))
            continue;
        co_await reportInterrupted_(exchange.roomId, exchange.eventId);
    }
}

// The notice goes out under the transaction of the answer's first send. An answer a killed run had
// handed to the homeserver, stored before or even after this run looked, and this notice are then one
// event: the owner sees the answer, or the notice, never both. Settled only after the notice went out:
// a crash in between sends it again at the next start, under the same transaction.
QCoro::Task<void> ReplyPipeline::reportInterrupted_(QString roomId, QString eventId)
{
    const std::shared_ptr<Run> run = run_.lock();
    if (!run)
        co_return;
    const matrix::Room* room = run->client->room(roomId);
    if (!room || room->membership != matrix::Membership::join) {
        diagnostic(QStringLiteral("ZELVO-HINWEIS entfällt, Raum verlassen: ") + roomId);
        owed_.settle(eventId);
        co_return;
    }
    // A notice that fails waits for the next start.
    if (co_await reply_(roomId, interruptedText, eventId, ReplyKind::answer))
        owed_.settle(eventId);
}

// Asks the homeserver for the owner's devices before every reply, not only when sync says they
// changed: a device the owner just signed in with gets this answer's key too.
QCoro::Task<void> ReplyPipeline::refreshOwnerDevices_(QString owner)
{
    const std::shared_ptr<Run> run = run_.lock();
    if (!run)
        co_return;
    // Named: GCC 12 cannot take a braced list inside a co_await.
    const QStringList readers{owner};
    try {
        co_await run->client->updateUserDeviceKeys(readers);
    } catch (...) {
        diagnostic(QStringLiteral("ZELVO-E2EE updateUserDeviceKeys fehlgeschlagen: ")
                   + errorText(std::current_exception()));
    }
}

QCoro::Task<void> ReplyPipeline::setTyping_(QString roomId, bool typing)
{
    const std::shared_ptr<Run> run = run_.lock();
    if (!run)
        co_return;
    try {
        co_await run->client->setTyping(roomId, typing, typing ? typingTimeout : std::chrono::milliseconds{});
    } catch (...) {
    }
}

// The devices are the owner's, the only reader of a reply: the key reaches every one of them.
void ReplyPipeline::logRoomKeyHolders(const QString& roomId, const QList<matrix::DeviceIdentity>& devices)
{
    QStringList names;
    for (const matrix::DeviceIdentity& device : devices)
        names << device.userId + QLatin1Char('/') + device.deviceId;
    diagnostic(QStringLiteral("ZELVO-E2EE Raum ") + roomId + QStringLiteral(": teile Schlüssel mit ")
               + QString::number(names.size()) + QStringLiteral(" Geräten (") + names.join(QStringLiteral(", "))
               + QLatin1Char(')'));
}

} // namespace zelvo::detail
