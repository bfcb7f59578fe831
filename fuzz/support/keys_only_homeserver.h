#pragma once

// The homeserver as the steps around a sync meet it: keys/query knows no devices, keys/upload is
// answered at once with the count of one-time keys the upload brought, keys/claim (a wedged Olm
// session's repair) finds no key left; nothing else may be sent. Shared by the targets that drive the
// real Machine through a sync.

#include "fuzz_support.h"

#include "matrix/http/http_types.h"
#include "base/bounded_json.h"

#include <QStringList>

#include <memory>

namespace zelvo::fuzz {

class KeysOnlyHomeserver : public matrix::HttpClient {
public:
    QCoro::Task<std::unique_ptr<matrix::HttpResponse>> send(matrix::HttpRequest request) override
    {
        const QString path = request.url.path();
        nlohmann::json answer{{"device_keys", nlohmann::json::object()}};
        if (request.method != "POST"
            || !(path.endsWith(QLatin1String("/keys/upload")) || path.endsWith(QLatin1String("/keys/query"))
                 || path.endsWith(QLatin1String("/keys/claim"))))
            broken("a request other than a key query, upload or claim", request.url.toString().toStdString());
        if (path.endsWith(QLatin1String("/keys/claim")))
            answer = {{"one_time_keys", nlohmann::json::object()}};
        if (path.endsWith(QLatin1String("/keys/upload"))) {
            const nlohmann::json body = base::parseJson(request.body.toStdString());
            const std::size_t uploaded =
                body.is_object() && body.contains("one_time_keys") ? body["one_time_keys"].size() : 0;
            answer = {{"one_time_key_counts", {{"signed_curve25519", uploaded}}}};
        }
        auto response = std::make_unique<matrix::BufferedHttpResponse>(QByteArray::fromStdString(answer.dump()));
        response->status = 200;
        co_return response;
    }
    void abortAll() override {}
};

// Members are asked for only when sending, never while a sync response is applied.
inline QCoro::Task<QStringList> noMembers(QString)
{
    co_return QStringList();
}

} // namespace zelvo::fuzz
