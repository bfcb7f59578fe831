#pragma once

#include "matrix/http/http_types.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <chrono>

namespace matrix {

namespace detail {

// One path segment (room ID, user ID, event type, …) percent-encoded for a URL path.
QString segment(const QString& value);

} // namespace detail

// The client-server API under /_matrix/client/v3 with the session's access token. Every answer of
// 300 and above becomes a MatrixError; a success body that is not JSON a ClientError. Parts
// of an answer nested deeper than maxJsonDepth arrive as discarded values. The rules per endpoint
// live here: /sync may answer with up to 64 MiB, everything else with HttpRequest's default limit;
// a POST goes out a second time only when it only reads (keys/query).
class Api {
public:
    using Query = QList<QPair<QString, QString>>;

    static constexpr std::chrono::milliseconds defaultSilenceLimit{60000};

    explicit Api(HttpClient& http) : http_(http) {}

    void setHomeserver(const QUrl& homeserver) { homeserver_ = homeserver; }
    const QUrl& homeserver() const { return homeserver_; }
    void setAccessToken(const QString& token) { token_ = token; }

    // `path` follows the version prefix and is already encoded (see segment). Arguments are taken by
    // value: the request outlives the caller's temporaries.
    QCoro::Task<nlohmann::json> call(QByteArray method, QString path, nlohmann::json body = nullptr,
                                     Query query = {}, std::chrono::milliseconds silenceLimit = defaultSilenceLimit);

private:
    QUrl url_(const QString& path, const Query& query) const;

    HttpClient& http_;
    QUrl homeserver_;
    QString token_;
};

} // namespace matrix
