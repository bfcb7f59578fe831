/*
 * Talks to the OpenAI API over HTTP: verify() tests the key by listing the models, run() posts the
 * chat and returns the reply. Both send the key in the header made by authorization_() and go
 * through the detail helpers for limits and errors. run() passes the response to the static
 * answerOf(), which checks the status before it reads the JSON.
 */
#include "core/backends/openai_backend.h"

#include "core/backends/http_backend_common.h"
#include "core/platform/platform_texts.h"

namespace zelvo {

using detail::Json;
using detail::JsonKind;

namespace {

const QString service = QStringLiteral("OpenAI");

} // namespace

OpenAiBackend::OpenAiBackend(QString apiKey, QString model, QString apiBase, std::chrono::milliseconds silenceLimit)
    : KeyedApiBackend(std::move(apiKey), std::move(model), std::move(apiBase), silenceLimit)
{
}

QByteArray OpenAiBackend::authorization_() const
{
    // The key goes in as it stands, so a blank around it would be sent too.
    return "Bearer " + apiKey().toUtf8();
}

QCoro::Task<void> OpenAiBackend::verify()
{
    // An empty key ends the check before any request is made.
    if (apiKey().isEmpty())
        throw BackendError(
            QStringLiteral("Kein OpenAI-API-Key. Wichtig: Ein ChatGPT-Plus-Abo gibt KEINEN API-Zugang — das ist ein "
                           "separates Produkt. Hol einen Key unter platform.openai.com/api-keys und hinterlege unter ")
            + quoted(QStringLiteral("Billing")) + QStringLiteral(" Guthaben."));

    ExchangeRequest request{"GET", QUrl(apiBase() + QStringLiteral("/v1/models")),
                        {{"authorization", authorization_()}}, std::nullopt, std::nullopt};
    const ExchangeResponse response = co_await detail::exchange(std::move(request), service, silenceLimit());
    // These two get advice of their own; others from 400 on get the general text, so 503 gives
    // "OpenAI-API antwortet mit 503."
    const QList<detail::StatusMessage> known{
        {401, QStringLiteral("OpenAI-API-Key ungültig.")},
        {429,
         QStringLiteral("OpenAI: kein Guthaben / Limit erreicht. Prüfe ") + quoted(QStringLiteral("Billing")) + u'.'},
    };
    detail::checkVerifyStatus(response.status, known, service);
}

QCoro::Task<QString> OpenAiBackend::run(QString prompt, QList<ChatTurn> history)
{
    // The roles "user" and "assistant" go out unchanged, unlike for Gemini, which needs them
    // renamed.
    Json body{{"model", model().toStdString()},
              {"messages", detail::chatList(history, prompt, detail::roleContentEntry)}};
    HttpHeaders headers{{"authorization", authorization_()}};
    const ExchangeResponse response =
        co_await detail::postJson(QUrl(apiBase() + QStringLiteral("/v1/chat/completions")), std::move(headers),
                                  std::move(body), service, silenceLimit());
    co_return answerOf(response);
}

QString OpenAiBackend::answerOf(const ExchangeResponse& response)
{
    detail::requireRunSuccess(response, service);
    const Json answer = detail::parseObject(response);
    QString text;
    const Json* choices = detail::member(answer, "choices", JsonKind::list);
    // The check for an empty list must come before front(), which is undefined on one. With no
    // choices the text stays empty and the empty-answer text is returned.
    if (choices && !choices->empty()) {
        // A list element has no name to look up, so expect() checks it directly. A null element
        // therefore throws, whereas a null "message" counts as absent.
        const Json& first = detail::expect(choices->front(), "choices[0]", JsonKind::object);
        if (const Json* message = detail::member(first, "message", JsonKind::object))
            text = detail::textMember(*message, "content");
    }
    return detail::answerOrEmpty(text);
}

} // namespace zelvo
