#include "matrix/http/connection_pool.h"

#include "base/cancelled.h"

#include <algorithm>

namespace matrix::detail {

std::shared_ptr<HttpConnection> ConnectionPool::takeIdle(const Origin& origin)
{
    // Connections the server closed while they waited go here, instead of failing a request.
    std::erase_if(idle_, [](const auto& connection) { return !connection->isReusable(); });
    // The most recently used one first: the least likely to have been closed by the server meanwhile.
    const auto found = std::find_if(idle_.rbegin(), idle_.rend(),
                                    [&](const auto& connection) { return connection->origin() == origin; });
    if (found == idle_.rend())
        return nullptr;
    std::shared_ptr<HttpConnection> connection = *found;
    idle_.erase(std::next(found).base());
    track_(connection);
    return connection;
}

std::shared_ptr<HttpConnection> ConnectionPool::open(const Origin& origin)
{
    if (closed_)
        throw base::Cancelled();
    auto connection = std::make_shared<HttpConnection>(origin);
    track_(connection);
    return connection;
}

void ConnectionPool::giveBack(std::shared_ptr<HttpConnection> connection)
{
    std::erase_if(underWay_, [&](const auto& weak) {
        const auto held = weak.lock();
        return !held || held == connection;
    });
    connection->endRequest();
    if (closed_ || !connection->isReusable())
        return;
    const auto sameOrigin = std::count_if(idle_.begin(), idle_.end(), [&](const auto& other) {
        return other->origin() == connection->origin();
    });
    if (sameOrigin < idlePerOrigin)
        idle_.push_back(std::move(connection));
}

void ConnectionPool::abortAll()
{
    // Each failure resumes a caller at once, and a caller may start or end other requests, or drop
    // the client: work on a copy, and keep each connection alive until its failure has returned.
    const std::vector<std::weak_ptr<HttpConnection>> underWay = std::exchange(underWay_, {});
    for (const auto& weak : underWay)
        if (const std::shared_ptr<HttpConnection> connection = weak.lock())
            connection->abort();
}

void ConnectionPool::close()
{
    closed_ = true;
    idle_.clear();
    abortAll();
}

void ConnectionPool::track_(const std::shared_ptr<HttpConnection>& connection)
{
    std::erase_if(underWay_, [](const auto& weak) { return weak.expired(); });
    underWay_.push_back(connection);
}

} // namespace matrix::detail
