/*
 * Talks to an Ollama server over HTTP, without a key. verify() asks for the server's model list
 * under a time limit of its own and folds every failure into one hint. run() posts the chat and
 * hands the response to the static answerOf(). Both build their address on base() and pass on the
 * same silence limit.
 */
#include "core/backends/ollama_backend.h"

#include "core/backends/http_backend_common.h"
#include "core/platform/platform_texts.h"

namespace zelvo {

using detail::Json;
using detail::JsonKind;

namespace {

const QString service = QStringLiteral("Ollama");

} // namespace

OllamaBackend::OllamaBackend(QString baseUrl, QString model, std::chrono::milliseconds verifyTimeLimit,
                             std::chrono::milliseconds silenceLimit)
    : baseUrl_(std::move(baseUrl)),
      model_(std::move(model)),
      verifyTimeLimit_(verifyTimeLimit),
      silenceLimit_(silenceLimit)
{
}

QString OllamaBackend::base() const
{
    QString base = baseUrl_;
    // A loop, since more than one slash may trail: "host//" becomes "host". Otherwise the request
    // path would start with a double slash.
    while (base.endsWith(u'/'))
        base.chop(1);
    return base;
}

QCoro::Task<void> OllamaBackend::verify()
{
    // Whatever goes wrong, the user gets one hint: start Ollama or fix the address.
    QString failure;
    try {
        ExchangeRequest request{"GET", QUrl(base() + QStringLiteral("/api/tags")), {}, std::nullopt,
                            verifyTimeLimit_};
        const ExchangeResponse response = co_await detail::exchange(std::move(request), service, silenceLimit_);
        // Any status below 400 proves the server reachable. The body is not looked at, so a model
        // missing there goes unnoticed here.
        if (response.status < 400)
            co_return;
        // Kept rather than thrown, because a throw inside the try would land in the catch below.
        // Both ways of failing meet at the single throw at the end, so a status of 500 closes the
        // hint with "(Ollama antwortet mit 500.)".
        failure = QStringLiteral("Ollama antwortet mit ") + QString::number(response.status) + u'.';
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    throw BackendError(QStringLiteral("Ollama nicht erreichbar unter ") + base()
                       + QStringLiteral(". Läuft Ollama? Starte es (App oder ") + quoted(QStringLiteral("ollama serve"))
                       + QStringLiteral(") und prüfe die URL. (")
                       + failure + u')');
}

QCoro::Task<QString> OllamaBackend::run(QString prompt, QList<ChatTurn> history)
{
    // "stream" must be false: Ollama streams by default, and parseObject() needs the answer as one
    // JSON object, not as a series of them.
    Json body{{"model", model_.toStdString()},
              {"messages", detail::chatList(history, prompt, detail::roleContentEntry)},
              {"stream", false}};
    const ExchangeResponse response = co_await detail::postJson(QUrl(base() + QStringLiteral("/api/chat")),
                                                            HttpHeaders(), std::move(body), service, silenceLimit_);
    co_return answerOf(response);
}

QString OllamaBackend::answerOf(const ExchangeResponse& response)
{
    detail::requireRunSuccess(response, service);
    const Json answer = detail::parseObject(response);
    // Without a message, or with an empty one, the result is the empty-answer text; a message that
    // is no object throws.
    const Json* message = detail::member(answer, "message", JsonKind::object);
    return detail::answerOrEmpty(message ? detail::textMember(*message, "content") : QString());
}

} // namespace zelvo
