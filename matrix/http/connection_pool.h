#pragma once

#include "matrix/http/http_connection.h"

#include <memory>
#include <vector>

namespace matrix::detail {

// The connections of one client: idle ones kept for reuse (a few per origin), and those under way,
// known only weakly so that whoever carries a request out owns its connection.
class ConnectionPool {
public:
    static constexpr int idlePerOrigin = 4;

    // An idle connection to `origin` that may carry a request, or null.
    std::shared_ptr<HttpConnection> takeIdle(const Origin& origin);
    // A new connection to `origin`; throws base::Cancelled once the pool is closed.
    std::shared_ptr<HttpConnection> open(const Origin& origin);
    // The exchange on `connection` ended cleanly: it waits for the next request, if there is room.
    void giveBack(std::shared_ptr<HttpConnection> connection);

    // Ends every request under way: their callers see base::Cancelled.
    void abortAll();
    // The client is gone: aborts, drops the idle connections and opens no new ones.
    void close();

private:
    void track_(const std::shared_ptr<HttpConnection>& connection);

    std::vector<std::shared_ptr<HttpConnection>> idle_;
    std::vector<std::weak_ptr<HttpConnection>> underWay_;
    bool closed_ = false;
};

} // namespace matrix::detail
