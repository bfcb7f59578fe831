#include "matrix/client/client_private.h"
#include "matrix/client/sync_applier.h"
#include "matrix/store/store.h"

#include <algorithm>

namespace matrix {
namespace {

using namespace std::chrono_literals;

constexpr auto pollTime = 30000ms;
// The request's own limit lies above the poll time, so only a stalled connection trips it.
constexpr auto pollRequestLimit = pollTime + 15000ms;
// Typing notices and receipts are of no use here; unfiltered, each one would wake the long poll.
const QString syncFilter =
    QStringLiteral(R"({"room":{"timeline":{"limit":50},"ephemeral":{"not_types":["*"]}},"presence":{"not_types":["*"]}})");

} // namespace

QCoro::Task<void> Client::Private::syncLoop()
{
    // The first sync of a loop catches up at once: whoever waits for it must not wait a long poll.
    bool caughtUp = false;
    while (!disposed) {
        std::exception_ptr failure;
        try {
            detail::Query query;
            query.append(qMakePair(QStringLiteral("filter"), syncFilter));
            // The first sync answers at once with everything; later ones wait for news.
            if (!nextBatch.isEmpty()) {
                query.append(qMakePair(QStringLiteral("since"), nextBatch));
                // Work of the encryption that falls due while the poll waits must not wait for news.
                const auto due = crypto->nextDue();
                const auto wait = !caughtUp ? 0ms : due ? std::clamp(*due, 0ms, pollTime) : pollTime;
                query.append(qMakePair(QStringLiteral("timeout"), QString::number(wait.count())));
            }
            const nlohmann::json response = co_await api.call("GET", "/sync", nullptr, query, pollRequestLimit);
            if (disposed)
                break;
            co_await crypto->beforeSync(response);
            if (disposed)
                break;
            processSync(response);
            caughtUp = true;
            if (disposed)
                break;
            co_await crypto->afterSync();
            if (disposed)
                break;
            for (const Event& event : crypto->takeUndecryptable()) {
                if (disposed)
                    break;
                Q_EMIT q->undecryptableEvent(event);
            }
            continue;
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        if (disposed)
            break;
        Q_EMIT q->syncError(failure);
        if (disposed)
            break;
        co_await sleeper.sleep(syncBackoff.next());
    }
}

void Client::Private::processSync(const nlohmann::json& response)
{
    detail::SyncApplier applier({rooms, accountData, *store, *crypto, userId, createdHere, !nextBatch.isEmpty()});
    const QList<Event> timeline = applier.apply(response);
    nextBatch = QString::fromStdString(response.at("next_batch").get<std::string>());
    syncBackoff.reset();
    for (const Event& event : timeline) {
        if (disposed)
            return;
        Q_EMIT q->timelineEvent(event);
    }
    for (const DeviceIdentity& device : crypto->takeRefusedSharers()) {
        if (disposed)
            return;
        Q_EMIT q->untrustedSharerRefused(device);
    }
    if (!disposed)
        Q_EMIT q->synced();
}

} // namespace matrix
