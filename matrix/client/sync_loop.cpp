#include "matrix/client/sync_loop.h"

#include "matrix/client/api.h"
#include "matrix/client/known_rooms.h"
#include "matrix/client/session.h"

#include <algorithm>

namespace matrix::detail {
namespace {

using namespace std::chrono_literals;

constexpr auto pollTime = 30000ms;
// The request's own limit lies above the poll time, so only a stalled connection trips it.
constexpr auto pollRequestLimit = pollTime + 15000ms;
// Typing notices and receipts are of no use here; unfiltered, each one would wake the long poll.
const QString syncFilter =
    QStringLiteral(R"({"room":{"timeline":{"limit":50},"ephemeral":{"not_types":["*"]}},"presence":{"not_types":["*"]}})");

} // namespace

SyncLoop::SyncLoop(Session& session, KnownRooms& rooms, const base::Lifeline& lifeline)
    : session_(session), rooms_(rooms), lifeline_(lifeline)
{
}

void SyncLoop::start()
{
    if (started_ || lifeline_.ended())
        return;
    started_ = true;
    loop_ = run_();
}

QCoro::Task<void> SyncLoop::finished()
{
    QCoro::Task<void> loop = std::move(loop_);
    if (!loop.isReady())
        co_await loop;
}

QCoro::Task<void> SyncLoop::run_()
{
    const base::Lifeline::Witness alive = lifeline_.witness();
    // The first sync of a loop catches up at once: whoever waits for it must not wait a long poll.
    bool caughtUp = false;
    while (alive) {
        std::exception_ptr failure;
        try {
            Api::Query query;
            query.append(qMakePair(QStringLiteral("filter"), syncFilter));
            // The first sync answers at once with everything; later ones wait for news.
            if (!nextBatch_.isEmpty()) {
                query.append(qMakePair(QStringLiteral("since"), nextBatch_));
                // Work of the encryption that falls due while the poll waits must not wait for news.
                const auto due = session_.crypto().nextDue();
                const auto wait = !caughtUp ? 0ms : due ? std::clamp(*due, 0ms, pollTime) : pollTime;
                query.append(qMakePair(QStringLiteral("timeout"), QString::number(wait.count())));
            }
            const nlohmann::json response =
                co_await session_.api().call("GET", "/sync", nullptr, query, pollRequestLimit);
            if (!alive)
                break;
            co_await session_.crypto().beforeSync(response);
            if (!alive)
                break;
            process_(response);
            caughtUp = true;
            if (!alive)
                break;
            co_await session_.crypto().afterSync();
            if (!alive)
                break;
            for (const Event& event : session_.crypto().takeUndecryptable()) {
                if (!alive)
                    break;
                Q_EMIT undecryptableEvent(event);
            }
            continue;
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        if (!alive)
            break;
        Q_EMIT syncError(failure);
        if (!alive)
            break;
        co_await sleeper_.sleep(backoff_.next());
    }
}

void SyncLoop::process_(const nlohmann::json& response)
{
    // A slot may end the client, or destroy it, while a signal is out.
    const base::Lifeline::Witness alive = lifeline_.witness();
    const QList<Event> timeline = rooms_.apply(response, !nextBatch_.isEmpty());
    nextBatch_ = QString::fromStdString(response.at("next_batch").get<std::string>());
    backoff_.reset();
    for (const Event& event : timeline) {
        if (!alive)
            return;
        Q_EMIT timelineEvent(event);
    }
    for (const DeviceIdentity& device : session_.crypto().takeRefusedSharers()) {
        if (!alive)
            return;
        Q_EMIT untrustedSharerRefused(device);
    }
    if (alive)
        Q_EMIT synced();
}

} // namespace matrix::detail
