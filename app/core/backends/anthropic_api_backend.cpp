/*
 * Talks to Anthropic's HTTP API through the shared helpers in detail. verify() tests the key with
 * a GET of the model list, while run() posts the history and prompt as one messages request and
 * leaves the reply to answerOf(). Both send the key and the API version as headers and pass on the
 * silence limit.
 */
#include "core/backends/anthropic_api_backend.h"

#include "core/backends/http_backend_common.h"
#include "core/platform/platform_texts.h"

namespace zelvo {

using detail::Json;
using detail::JsonKind;

namespace detail {

constexpr char anthropicVersion[] = "2023-06-01";

} // namespace detail

namespace {

const QString service = QStringLiteral("Anthropic");

} // namespace

AnthropicApiBackend::AnthropicApiBackend(QString apiKey, QString model, QString apiBase, std::chrono::milliseconds silenceLimit)
    : KeyedApiBackend(std::move(apiKey), std::move(model), std::move(apiBase), silenceLimit)
{
}

QCoro::Task<void> AnthropicApiBackend::verify()
{
    // An empty key is refused before any request goes out, with directions on where to get one.
    if (apiKey().isEmpty())
        throw BackendError(
            QStringLiteral("Kein Anthropic-API-Key. Hol einen unter console.anthropic.com → API Keys (Achtung: "
                           "separates Pay-as-you-go, NICHT dein Max-Abo — für dein Abo nutze stattdessen ")
            + quoted(QStringLiteral("Claude Code (CLI)")) + QStringLiteral("). Unter ")
            + quoted(QStringLiteral("Billing")) + QStringLiteral(" Guthaben hinterlegen."));

    ExchangeRequest request{"GET", QUrl(apiBase() + QStringLiteral("/v1/models")),
                        {{"x-api-key", apiKey().toUtf8()}, {"anthropic-version", detail::anthropicVersion}},
                        std::nullopt, std::nullopt};
    const ExchangeResponse response = co_await detail::exchange(std::move(request), service, silenceLimit());
    const QString noAccess = QStringLiteral("Anthropic-API-Key ungültig oder ohne Zugriff.");
    // Both statuses mean the key is not accepted, so they share one text.
    const QList<detail::StatusMessage> known{{401, noAccess}, {403, noAccess}};
    detail::checkVerifyStatus(response.status, known, service);
}

// The parameters are taken by value because a coroutine keeps its own copies across co_await,
// whereas references could dangle.
QCoro::Task<QString> AnthropicApiBackend::run(QString prompt, QList<ChatTurn> history)
{
    // max_tokens caps the length of the reply; the API requires the field.
    Json body{{"model", model().toStdString()},
              {"max_tokens", 4096},
              {"messages", detail::chatList(history, prompt, detail::roleContentEntry)}};
    HttpHeaders headers{{"x-api-key", apiKey().toUtf8()}, {"anthropic-version", detail::anthropicVersion}};
    const ExchangeResponse response = co_await detail::postJson(QUrl(apiBase() + QStringLiteral("/v1/messages")),
                                                            std::move(headers), std::move(body), service,
                                                            silenceLimit());
    co_return answerOf(response);
}

// Static and dependent on the response alone, so it can be called without a backend or a network.
QString AnthropicApiBackend::answerOf(const ExchangeResponse& response)
{
    detail::requireRunSuccess(response, service);
    // Every text block counts, in order; blocks of other types (tool use, thinking) do not.
    const Json answer = detail::parseObject(response);
    QStringList texts;
    if (const Json* content = detail::member(answer, "content", JsonKind::list)) {
        for (const Json& block : *content) {
            const auto type = block.find("type"); // end() for anything but an object
            if (type != block.end() && *type == "text")
                texts << detail::textMember(block, "text");
        }
    }
    // Blocks "a" and "b" with a tool call between them give "a\nb". Without a content list, texts
    // stays empty and answerOrEmpty() receives an empty string.
    return detail::answerOrEmpty(texts.join(u'\n'));
}

} // namespace zelvo
