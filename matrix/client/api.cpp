#include "matrix/client/api.h"

#include "matrix/client/json_access.h"
#include "base/bounded_json.h"
#include "matrix/client_error.h"
#include "matrix/matrix_error.h"

namespace matrix {
namespace {

constexpr qsizetype quotedBodyUnits = 200;

// A sync answer carries everything since the last one: after days offline, or joined to busy rooms,
// that is far more than any other answer (tens of thousands of events fit in 64 MiB). Every other
// endpoint keeps HttpRequest's few MiB, so a hostile server cannot fill the memory through it.
constexpr qint64 syncBodyLimit = 64 * 1024 * 1024;

// POSTs that only read: the server may receive them twice without harm. Every other POST creates or
// spends something (a room, one-time keys, uploads) and is never sent a second time.
bool onlyReads(const QByteArray& method, const QString& path)
{
    return method == "POST" && path == QLatin1String("/keys/query");
}

MatrixError errorOf(int status, const QByteArray& body)
{
    const nlohmann::json json = base::parseJson(body.toStdString());
    if (json.is_object() && json.contains("errcode"))
        return MatrixError(status, detail::stringAt(json, "errcode").value_or(QString()),
                           detail::stringAt(json, "error").value_or(QString()));
    return MatrixError(status, QString(), QString::fromUtf8(body).simplified().left(quotedBodyUnits));
}

} // namespace

QString detail::segment(const QString& value) { return QString::fromLatin1(QUrl::toPercentEncoding(value)); }

QUrl Api::url_(const QString& path, const Query& query) const
{
    QString base = homeserver_.toString(QUrl::FullyEncoded);
    while (base.endsWith('/'))
        base.chop(1);
    QString text = base + QStringLiteral("/_matrix/client/v3") + path;
    for (qsizetype i = 0; i < query.size(); ++i)
        text += (i == 0 ? '?' : '&') + detail::segment(query[i].first) + '=' + detail::segment(query[i].second);
    return QUrl(text, QUrl::StrictMode);
}

QCoro::Task<nlohmann::json> Api::call(QByteArray method, QString path, nlohmann::json body, Query query,
                                      std::chrono::milliseconds silenceLimit)
{
    HttpRequest request;
    request.method = method;
    request.url = url_(path, query);
    request.silenceLimit = silenceLimit;
    if (method == "GET" && path == QLatin1String("/sync"))
        request.bodyLimit = syncBodyLimit;
    request.repeatable = onlyReads(method, path);
    if (!token_.isEmpty())
        request.setHeader("Authorization", "Bearer " + token_.toUtf8());
    if (!body.is_null()) {
        request.setHeader("Content-Type", "application/json");
        request.body = QByteArray::fromStdString(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }

    std::unique_ptr<HttpResponse> response = co_await http_.send(std::move(request));
    const QByteArray bytes = co_await response->readAll();
    if (response->status < 200 || response->status >= 300)
        throw errorOf(response->status, bytes);
    // One hostile event must not make a whole answer unusable (a refused sync response would come
    // back forever): parts nested too deep are cut off here, and whoever reads them skips them.
    nlohmann::json json = base::parseJson(bytes.toStdString(), nullptr, base::DeepJson::prune);
    if (json.is_discarded())
        throw ClientError(ClientError::Kind::answerNotJson);
    co_return json;
}

} // namespace matrix
