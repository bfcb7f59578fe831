#pragma once

// What the four HTTP backends do alike: chat lists, JSON requests, status checks and reading answers.

#include "core/backends/backend.h"
#include "core/net/http_exchange.h"

#include <nlohmann/json.hpp>

#include <QList>
#include <QString>
#include <QUrl>

#include <chrono>

namespace zelvo::detail {

using Json = nlohmann::ordered_json;

// One entry of a chat list, built from a turn's role and text.
using ChatEntry = Json (*)(const QString& role, const QString& text);

// {"role": role, "content": text}
Json roleContentEntry(const QString& role, const QString& text);

// The history's turns in order, then the prompt as "user".
Json chatList(const QList<ChatTurn>& history, const QString& prompt, ChatEntry entry);

// `request` to `service` with the backends' silence and body limits; running into one of them fails
// with the BackendError "<service> abgebrochen: <which limit>.".
QCoro::Task<ExchangeResponse> exchange(ExchangeRequest request, QString service, std::chrono::milliseconds silenceLimit);

// POST of `body` as compact UTF-8 JSON through exchange(); "content-type" goes first, then `headers`.
QCoro::Task<ExchangeResponse> postJson(QUrl url, HttpHeaders headers, Json body, QString service,
                                   std::chrono::milliseconds silenceLimit);

// A run fails on any status from 300 on with "<service> <status>: <whole body>".
void requireRunSuccess(const ExchangeResponse& response, const QString& service);

struct StatusMessage {
    int status;
    QString message;
};

// Throws the message of a listed status, or "<api>-API antwortet mit <status>." from 400 on.
void checkVerifyStatus(int status, const QList<StatusMessage>& known, const QString& api);

// The body as a JSON object; anything else fails with a GeneralError.
Json parseObject(const ExchangeResponse& response);

enum class JsonKind { object, list, text };

// `object[name]` when present and not null, checked to be of `kind`.
const Json* member(const Json& object, const char* name, JsonKind kind);

// `value` checked to be of `kind`; `what` names it in the error.
const Json& expect(const Json& value, const char* what, JsonKind kind);

// The text member `name` of `object`; empty when absent or null.
QString textMember(const Json& object, const char* name);

// The answer without surrounding white space, or the empty-answer text when nothing is left.
QString answerOrEmpty(const QString& answer);

} // namespace zelvo::detail
