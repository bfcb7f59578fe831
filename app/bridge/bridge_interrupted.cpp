#include "bridge/bridge_run.h"
#include "core/diagnostics.h"
#include "core/errors.h"

namespace zelvo {
namespace {

const QString interruptedText = QStringLiteral(
    "⚠️ Die Brücke wurde unterbrochen — deine Nachricht wurde nicht beantwortet. Bitte sende sie noch einmal.");

void storeFailed()
{
    diagnostic(QStringLiteral("ZELVO-STORE offener Austausch: ") + errorText(std::current_exception()));
}

} // namespace

void BridgeService::Run::markExchange(const QString& roomId, const QString& eventId)
{
    try {
        store->saveOpenExchange({roomId, eventId, QDateTime::currentMSecsSinceEpoch()});
    } catch (...) {
        storeFailed();
    }
}

void BridgeService::Run::unmarkExchange(const QString& roomId, const QString& eventId)
{
    try {
        store->deleteOpenExchange(roomId, eventId);
    } catch (...) {
        storeFailed();
    }
}

// Once per run: each message an earlier run left unanswered gets one notice in its room. The message
// itself is never run again, so nothing is ever answered twice.
QCoro::Task<void> BridgeService::reportInterruptedExchanges_()
{
    const RunRef ref(this);
    const std::shared_ptr<Run> run = ref.lock();
    if (!run || run->interrupted.isEmpty())
        co_return;
    const QList<matrix::OpenExchange> interrupted = std::exchange(run->interrupted, {});
    for (const matrix::OpenExchange& exchange : interrupted) {
        if (!ref.lock())
            co_return;
        const matrix::Room* room = run->client->room(exchange.roomId);
        if (room && room->membership == matrix::Membership::join) {
            // Unmarked only after the notice went out: a crash in between repeats the notice at the
            // next start rather than losing it. A notice that fails waits for the next start.
            if (!co_await reply_(ref, exchange.roomId, interruptedText))
                continue;
        } else {
            diagnostic(QStringLiteral("ZELVO-HINWEIS entfällt, Raum verlassen: ") + exchange.roomId);
        }
        run->unmarkExchange(exchange.roomId, exchange.eventId);
    }
}

} // namespace zelvo
