/*
 * Talks to Gemini over HTTP: verify() tests the key by listing the models, run() posts the history
 * with the prompt and returns the reply. Both get their address, key included, from url_() and
 * send through the detail helpers, which set the limits and turn bad statuses into exceptions.
 * run() leaves the response to the static answerOf(), which needs neither a backend object nor a
 * network.
 */
#include "core/backends/gemini_backend.h"

#include "core/backends/http_backend_common.h"
#include "core/platform/platform_texts.h"

namespace zelvo {

using detail::Json;
using detail::JsonKind;

namespace {

const QString service = QStringLiteral("Gemini");

} // namespace

namespace detail {

// Gemini calls the assistant "model" and knows no other roles than that and "user".
Json geminiContent(const QString& role, const QString& text)
{
    // A turn of "assistant" with "Hi" becomes {"role":"model","parts":[{"text":"Hi"}]}; every
    // other role is sent as "user".
    const char* geminiRole = role == QStringLiteral("assistant") ? "model" : "user";
    return Json{{"role", geminiRole}, {"parts", Json::array({Json{{"text", text.toStdString()}}})}};
}

} // namespace detail

GeminiBackend::GeminiBackend(QString apiKey, QString model, QString apiBase, std::chrono::milliseconds silenceLimit)
    : KeyedApiBackend(std::move(apiKey), std::move(model), std::move(apiBase), silenceLimit)
{
}

// `path` must start with "/" and carry no query of its own, because it is joined to the base and
// to "?key=" as it stands.
QUrl GeminiBackend::url_(const QString& path) const
{
    // Encoded so that a key with "&", "+" or "=" stays one query value.
    return QUrl(apiBase() + path + QStringLiteral("?key=") + QString::fromLatin1(QUrl::toPercentEncoding(apiKey())));
}

QCoro::Task<void> GeminiBackend::verify()
{
    // Without a key no request goes out; the user is told how to get one instead.
    if (apiKey().isEmpty())
        throw BackendError(
            QStringLiteral("Kein Gemini-API-Key. Hol einen GRATIS (Free-Tier) unter aistudio.google.com/apikey — "
                           "einfach mit Google-Konto anmelden und ")
            + quoted(QStringLiteral("Create API key")) + QStringLiteral(". Kein Billing nötig für den Free-Tier."));

    ExchangeRequest request{"GET", url_(QStringLiteral("/models")), {}, std::nullopt, std::nullopt};
    const ExchangeResponse response = co_await detail::exchange(std::move(request), service, silenceLimit());
    const QString invalidKey = QStringLiteral("Gemini-API-Key ungültig.");
    // Both statuses are reported as a bad key. Others from 400 on get the general text, so 500
    // gives "Gemini-API antwortet mit 500."
    const QList<detail::StatusMessage> known{{400, invalidKey}, {403, invalidKey}};
    detail::checkVerifyStatus(response.status, known, service);
}

QCoro::Task<QString> GeminiBackend::run(QString prompt, QList<ChatTurn> history)
{
    // The model is not in the body, since Gemini takes it from the request path.
    Json body{{"contents", detail::chatList(history, prompt, detail::geminiContent)}};
    const ExchangeResponse response = co_await detail::postJson(
        url_(QStringLiteral("/models/") + model() + QStringLiteral(":generateContent")), HttpHeaders(),
        std::move(body), service, silenceLimit());
    co_return answerOf(response);
}

QString GeminiBackend::answerOf(const ExchangeResponse& response)
{
    detail::requireRunSuccess(response, service);
    // Only the first part of the first candidate counts.
    const Json answer = detail::parseObject(response);
    // Stays empty when a level below is absent, null or an empty list, and then the empty-answer
    // text is returned. A level of the wrong kind throws a GeneralError instead.
    QString text;
    // The pointers and references from here on lead into `answer`, so it has to outlive them.
    const Json* candidates = detail::member(answer, "candidates", JsonKind::list);
    if (candidates && !candidates->empty()) {
        const Json& candidate = detail::expect(candidates->front(), "candidates[0]", JsonKind::object);
        const Json* content = detail::member(candidate, "content", JsonKind::object);
        const Json* parts = content ? detail::member(*content, "parts", JsonKind::list) : nullptr;
        if (parts && !parts->empty())
            text = detail::textMember(detail::expect(parts->front(), "parts[0]", JsonKind::object), "text");
    }
    return detail::answerOrEmpty(text);
}

} // namespace zelvo
