#include "core/bridge/reply_pipeline.h"

#include "core/backends/run_control.h"
#include "core/bridge/fitting_reply.h"
#include "core/bridge/owner_notices.h"
#include "core/bridge/progress_message.h"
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

// Whether `event` is an 🛑 on `target`, with or without the emoji's variation selector.
bool isStopReaction(const matrix::Event& event, const QString& target)
{
    if (event.type != QStringLiteral("m.reaction") || target.isEmpty() || !event.content.is_object())
        return false;
    const auto relation = event.content.find("m.relates_to");
    if (relation == event.content.end() || !relation->is_object())
        return false;
    const auto field = [&](const char* name) {
        const auto value = relation->find(name);
        return value != relation->end() && value->is_string() ? QString::fromStdString(value->get<std::string>())
                                                              : QString();
    };
    const QString key = field("key");
    return field("rel_type") == QStringLiteral("m.annotation") && field("event_id") == target
        && (key == QStringLiteral("🛑") || key == QStringLiteral("🛑\uFE0F"));
}

} // namespace

// Every task below holds its run, and with it this part, while it touches the part; dispatch_, which
// lets go of it while the backend works, locks it again through a copy of the handle.

ReplyPipeline::ReplyPipeline(RunHandle run, matrix::Store& store, std::optional<QString> owner,
                             std::shared_ptr<Backend> backend, StatusHooks hooks, ProgressPace pace,
                             ProgressKind progressKind)
    : run_(std::move(run)), owner_(std::move(owner)), backend_(std::move(backend)), hooks_(std::move(hooks)),
      startedAt_(QDateTime::currentDateTime()), owed_(store), pace_(pace), progressKind_(progressKind)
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
        if (!beforeStart)
            stopOnReaction_(event, client);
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

// Only as authenticated as the owner's messages, so whoever can post in the room cannot stop a run: the
// reaction's room and target name the run, it is not older than the run, and it counts once for good.
void ReplyPipeline::stopOnReaction_(const matrix::Event& event, matrix::Client& client)
{
    const auto followed = followed_.constFind(event.roomId);
    if (followed == followed_.constEnd() || !isStopReaction(event, followed->progress->eventId()))
        return;
    if (event.originServerTs < followed->startedAtMs || !client.markHandled(event))
        return;
    diagnostic(QStringLiteral("ZELVO-STOPP per Reaktion: ") + matrix::loggedEventId(event.eventId));
    followed->control->stop();
}

void ReplyPipeline::stopAnswers()
{
    for (const FollowedRun& followed : std::as_const(followed_))
        followed.control->stop();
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
    if (followed_.contains(roomId)) {
        co_await reply_(roomId, busyText);
        co_return;
    }
    RunControl control;
    ProgressMessage progress(handle, roomId, control, pace_, progressKind_);
    followed_.insert(roomId, {&control, &progress, QDateTime::currentMSecsSinceEpoch()});
    if (hooks_.answerRunningChanged)
        hooks_.answerRunningChanged();
    const QList<ChatTurn> history = histories_.value(roomId);
    // From here until the owner has heard back, a crash or a stop leaves the reply owed.
    owed_.owe(roomId, eventId);
    // The backend may work for minutes; a stop meanwhile must be able to end the run at once.
    run.reset();
    co_await setTyping_(roomId, true);

    QString reply;
    using Outcome = ProgressMessage::Outcome;
    Outcome outcome = Outcome::failed;
    timingMark("backend-start", eventId);
    try {
        reply = co_await backend->runFollowed(text, history, control);
        outcome = Outcome::finished;
    } catch (const RunStopped&) {
        outcome = Outcome::stopped;
    } catch (...) {
        reply = QStringLiteral("❌ Fehler: ") + errorText(std::current_exception());
    }
    // A backend that cannot be stopped ends as it would have; the owner asked for nothing more of it.
    if (control.stopAsked())
        outcome = Outcome::stopped;
    progress.end(outcome);
    timingMark("backend-end", eventId);
    run = handle.lock();
    // The run ended while the backend worked: the reply has nowhere to go. It stays owed, so the
    // next start tells the owner, whether a crash or "Brücke stoppen" ended it.
    if (!run) {
        co_await progress.conclude();
        co_return;
    }
    // `run` keeps this part and its store alive from here on: a reply that went out is settled even if
    // a stop came meanwhile.
    if (outcome == Outcome::stopped) {
        // Stopped by the owner: no answer, no error, and nothing of it in the history.
        owed_.settle(eventId);
    } else {
        const bool answered = outcome == Outcome::finished;
        if (answered) {
            QList<ChatTurn>& turns = histories_[roomId];
            turns << ChatTurn{QStringLiteral("user"), text} << ChatTurn{QStringLiteral("assistant"), reply};
            if (turns.size() > maxHistoryTurns)
                turns.remove(0, turns.size() - maxHistoryTurns);
        }
        const bool sent = co_await reply_(roomId, reply, eventId, ReplyKind::answer);
        timingMark("answered", eventId);
        if (sent)
            owed_.settle(eventId);
        if (answered && handle.lock())
            hooks_.answered();
    }
    // The answer first, so the owner's phone notifies of it; then the progress message's last word.
    co_await progress.conclude();
    followed_.remove(roomId);
    if (!handle.lock())
        co_return;
    if (hooks_.answerRunningChanged)
        hooks_.answerRunningChanged();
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
