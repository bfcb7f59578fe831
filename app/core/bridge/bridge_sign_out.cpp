#include "core/bridge/bridge_service.h"

#include "core/bridge/store_key.h"
#include "core/bridge/zelvo_http_client.h"
#include "common/diagnostics.h"
#include "common/errors.h"
#include "core/net/logout_answer.h"
#include "core/settings/bridge_settings.h"
#include "core/settings/secure_store.h"

#include "matrix/http/socket_http_client.h"
#include "matrix/store/store.h"

#include <QDir>
#include <QFile>
#include <QTimer>

#include <chrono>

namespace zelvo {
namespace {

// A dead homeserver must not hold the sign-out for long.
constexpr std::chrono::seconds aiLogoutLimit{5};

} // namespace

QCoro::Task<void> BridgeService::signOut(const BridgeSettings& settings)
{
    const QString homeserverUrl = settings.homeserverUrl;
    const std::optional<QString> token = settings.aiAccessToken;
    SecureStore& secureStore = settings.store();
    // The run would otherwise go on syncing with a token that is about to stop working.
    co_await stop();
    if (token) {
        // Until the server confirms, the token stays in the keychain and the store stays sealed under
        // its key: removing either now would lose the token while it may still work.
        if (const std::optional<QString> refusal = co_await logOutAiAccount_(homeserverUrl, *token))
            throw SignOutError(QStringLiteral("Abmelden fehlgeschlagen: Der Server hat die Abmeldung des AI-Kontos "
                                              "nicht bestätigt (%1). Sein Zugang ist vielleicht noch gültig; die "
                                              "Brücke ist gestoppt. Bitte versuche es erneut.")
                                   .arg(*refusal));
    }
    co_await removeStore_(secureStore);
}

// Through the bridge's own HTTP path, so the request carries the gateway and user-agent headers.
QCoro::Task<std::optional<QString>> BridgeService::logOutAiAccount_(QString homeserverUrl, QString token)
{
    // The answer resumes this coroutine inside a socket's own signal: the client goes on the next
    // turn of the loop, not in the middle of that emission.
    auto http = std::make_shared<detail::ZelvoHttpClient>(std::make_unique<matrix::SocketHttpClient>(),
                                                          environment_.gatewayKey());
    std::optional<QString> refusal;
    try {
        matrix::HttpRequest request;
        request.method = "POST";
        while (homeserverUrl.endsWith(QLatin1Char('/')))
            homeserverUrl.chop(1);
        request.url = QUrl(homeserverUrl + QStringLiteral("/_matrix/client/v3/logout"));
        request.setHeader("Authorization", "Bearer " + token.toUtf8());
        request.silenceLimit = aiLogoutLimit;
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

// The rows go, not the file: a run that stop() let go of may keep its connection open for another
// turn of the loop, and SQLite shares a file between connections safely but not a file deleted under
// one. The secrets among what the freed pages still hold were sealed with the key that goes too.
QCoro::Task<void> BridgeService::removeStore_(SecureStore& secureStore)
{
    const QString path = QDir(environment_.storeDirectory).filePath(storeFileName);
    try {
        if (QFile::exists(path)) {
            // Clearing opens no sealed value, so any key serves.
            matrix::Store(path, storeName, matrix::Store::generateKey()).clear();
        }
    } catch (...) {
        diagnostic(QStringLiteral("store removal failed: ") + errorText(std::current_exception()));
    }
    try {
        co_await secureStore.remove(detail::storeKeyItem);
    } catch (...) {
        diagnostic(QStringLiteral("store key removal failed: ") + errorText(std::current_exception()));
    }
}

} // namespace zelvo
