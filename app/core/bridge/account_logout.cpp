#include "core/bridge/account_logout.h"

#include "core/bridge/zelvo_http_client.h"
#include "common/errors.h"
#include "core/net/logout_answer.h"

#include "matrix/http/socket_http_client.h"

#include <QTimer>

#include <chrono>
#include <memory>

namespace zelvo::detail {
namespace {

// A dead homeserver must not hold the sign-out for long.
constexpr std::chrono::seconds logoutLimit{5};

} // namespace

QCoro::Task<std::optional<QString>> logOutAccount(QString homeserverUrl, QString token, QString gatewayKey)
{
    // The answer resumes this coroutine inside a socket's own signal: the client goes on the next
    // turn of the loop, not in the middle of that emission.
    auto http = std::make_shared<ZelvoHttpClient>(std::make_unique<matrix::SocketHttpClient>(), gatewayKey);
    std::optional<QString> refusal;
    try {
        matrix::HttpRequest request;
        request.method = "POST";
        while (homeserverUrl.endsWith(QLatin1Char('/')))
            homeserverUrl.chop(1);
        request.url = QUrl(homeserverUrl + QStringLiteral("/_matrix/client/v3/logout"));
        request.setHeader("Authorization", "Bearer " + token.toUtf8());
        request.silenceLimit = logoutLimit;
        std::unique_ptr<matrix::HttpResponse> response = co_await http->send(std::move(request));
        QByteArray body; // only a 401 needs its errcode read
        while (response->status == 401 && body.size() <= logoutAnswerLimit) {
            const std::optional<QByteArray> chunk = co_await response->readChunk();
            if (!chunk)
                break;
            body += *chunk;
        }
        refusal = logoutRefusal(response->status, body);
    } catch (...) {
        refusal = errorText(std::current_exception());
    }
    QTimer::singleShot(0, [http = std::move(http)] {});
    co_return refusal;
}

} // namespace zelvo::detail
