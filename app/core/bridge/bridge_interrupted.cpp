#include "core/bridge/bridge_run.h"
#include "common/diagnostics.h"

namespace zelvo {
namespace {

const QString interruptedText = QStringLiteral(
    "⚠️ Die Brücke wurde unterbrochen — deine Nachricht wurde nicht beantwortet. Bitte sende sie noch einmal.");

} // namespace

// Once per run, after its first sync: each message an earlier run left unanswered gets one notice in
// its room. The message itself is never run again, so nothing is ever answered twice. One still
// waiting for its key is told about when its fate is known: decrypted now, or given up.
QCoro::Task<void> BridgeService::reportInterruptedExchanges_()
{
    const RunRef ref(this);
    const std::shared_ptr<Run> run = ref.lock();
    if (!run)
        co_return;
    const QList<matrix::OpenExchange> earlier = run->owed->owedByEarlierRuns();
    for (const matrix::OpenExchange& exchange : earlier) {
        if (!ref.lock())
            co_return;
        if (!run->owed->owedByEarlierRun(exchange.eventId) || run->client->awaitingKey(exchange.eventId))
            continue;
        co_await reportInterrupted_(ref, exchange.roomId, exchange.eventId);
    }
}

// The notice goes out under the transaction of the answer's first send. An answer a killed run had
// handed to the homeserver, stored before or even after this run looked, and this notice are then one
// event: the owner sees the answer, or the notice, never both. Settled only after the notice went out:
// a crash in between sends it again at the next start, under the same transaction.
QCoro::Task<void> BridgeService::reportInterrupted_(RunRef ref, QString roomId, QString eventId)
{
    const std::shared_ptr<Run> run = ref.lock();
    if (!run)
        co_return;
    const matrix::Room* room = run->client->room(roomId);
    if (!room || room->membership != matrix::Membership::join) {
        diagnostic(QStringLiteral("ZELVO-HINWEIS entfällt, Raum verlassen: ") + roomId);
        run->owed->settle(eventId);
        co_return;
    }
    // A notice that fails waits for the next start.
    if (co_await reply_(ref, roomId, interruptedText, eventId, detail::ReplyKind::answer))
        run->owed->settle(eventId);
}

} // namespace zelvo
