/*
 * Carries a backend's request to an HTTP service and reads the JSON that comes back. chatList()
 * and postJson() build the request and exchange() sends it under the shared limits. The status is
 * judged next, by requireRunSuccess() for a run and checkVerifyStatus() for a check, and only then
 * do parseObject(), member() and expect() take the answer apart. A limit or a bad status surfaces
 * as BackendError, an answer of the wrong shape as GeneralError.
 */
#include "core/backends/http_backend_common.h"

#include "core/backends/http_answer_limits.h"
#include "base/bounded_json.h"

namespace zelvo::detail {

Json roleContentEntry(const QString& role, const QString& text)
{
    return Json{{"role", role.toStdString()}, {"content", text.toStdString()}};
}

Json chatList(const QList<ChatTurn>& history, const QString& prompt, ChatEntry entry)
{
    Json list = Json::array();
    for (const ChatTurn& turn : history)
        list.push_back(entry(turn.role, turn.text));
    // The history must not hold the prompt yet, or it would be sent twice. Two earlier turns give
    // a list of three entries.
    list.push_back(entry(QStringLiteral("user"), prompt));
    return list;
}

// The parameters are taken by value so that they live in the coroutine's frame while it is
// suspended; references could dangle by then.
QCoro::Task<ExchangeResponse> exchange(ExchangeRequest request, QString service, std::chrono::milliseconds silenceLimit)
{
    // Both limits replace whatever the caller put into the request. The time limit that Ollama's
    // verify() sets is left as it is.
    request.silenceLimit = silenceLimit;
    request.bodyLimit = httpBackendBodyLimit;
    try {
        // Awaited inside the try, because the limit error is thrown when the awaited task resumes
        // this one. Other exceptions pass through unchanged.
        co_return co_await httpExchange(std::move(request));
    } catch (const HttpLimitError& limit) {
        throw BackendError(service + QStringLiteral(" abgebrochen: ") + limit.message() + u'.');
    }
}

QCoro::Task<ExchangeResponse> postJson(QUrl url, HttpHeaders headers, Json body, QString service,
                                   std::chrono::milliseconds silenceLimit)
{
    headers.prepend({"content-type", "application/json"});
    ExchangeRequest request{"POST", std::move(url), std::move(headers),
                        QByteArray::fromStdString(body.dump()), std::nullopt};
    ExchangeResponse response = co_await exchange(std::move(request), std::move(service), silenceLimit);
    co_return response;
}

void requireRunSuccess(const ExchangeResponse& response, const QString& service)
{
    // Redirects count as failures too: 299 passes, 302 throws.
    if (response.status >= 300)
        throw BackendError(service + u' ' + QString::number(response.status) + QStringLiteral(": ")
                           + response.text());
}

void checkVerifyStatus(int status, const QList<StatusMessage>& known, const QString& api)
{
    // Listed statuses come first so that their own message wins over the general one. With only
    // 401 listed, 401 throws its message, 500 the general one, and 302 passes.
    for (const StatusMessage& entry : known) {
        if (entry.status == status)
            throw BackendError(entry.message);
    }
    if (status >= 400)
        throw BackendError(api + QStringLiteral("-API antwortet mit ") + QString::number(status) + u'.');
}

Json parseObject(const ExchangeResponse& response)
{
    // Named because the string_view below does not own its bytes, which must last until parsing is
    // done.
    const QByteArray utf8 = response.text().toUtf8();
    Json parsed = base::parseJson<Json>(std::string_view(utf8.constData(), size_t(utf8.size())));
    // Valid JSON such as [] or 3 is refused as well, so callers can look up members at once.
    if (!parsed.is_object())
        throw GeneralError(QStringLiteral("Die Antwort des Dienstes ist kein JSON-Objekt."));
    return parsed;
}

bool hasKind(const Json& value, JsonKind kind)
{
    switch (kind) {
    case JsonKind::object:
        return value.is_object();
    case JsonKind::list:
        return value.is_array();
    case JsonKind::text:
        return value.is_string();
    }
    return false;
}

QString kindNoun(JsonKind kind)
{
    switch (kind) {
    case JsonKind::object:
        return QStringLiteral("kein Objekt");
    case JsonKind::list:
        return QStringLiteral("keine Liste");
    case JsonKind::text:
        return QStringLiteral("kein Text");
    }
    return {};
}

// Hands back the reference it was given, valid only as long as the caller's JSON. A list given as
// "choices[0]" where an object is due yields the message „choices[0]“ ist kein Objekt.
const Json& expect(const Json& value, const char* what, JsonKind kind)
{
    if (!hasKind(value, kind))
        throw GeneralError(QStringLiteral("Unerwartete Antwort des Dienstes: „") + QString::fromUtf8(what)
                           + QStringLiteral("“ ist ") + kindNoun(kind) + u'.');
    return value;
}

const Json* member(const Json& object, const char* name, JsonKind kind)
{
    const auto found = object.find(name);
    // Null counts as absent, so "content": null gives nullptr, while "content": 5 reaches expect()
    // and throws.
    if (found == object.end() || found->is_null())
        return nullptr;
    return &expect(*found, name, kind);
}

QString textMember(const Json& object, const char* name)
{
    const Json* text = member(object, name, JsonKind::text);
    return text ? QString::fromStdString(text->get<std::string>()) : QString();
}

QString answerOrEmpty(const QString& answer)
{
    // "  Hi\n" becomes "Hi"; an answer of nothing but white space becomes emptyAnswerText.
    const QString trimmed = answer.trimmed();
    return trimmed.isEmpty() ? emptyAnswerText : trimmed;
}

} // namespace zelvo::detail
