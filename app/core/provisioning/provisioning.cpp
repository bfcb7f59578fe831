/*
 * Turns a user's password login into the identity of an AI account through three HTTP requests:
 * log in, provision, log out. The two readers in detail judge an answer's status and JSON and
 * either return a value or throw, so provision() itself only orders the steps. The login's token
 * authorises the provisioning request and then the logout, which runs whether or not provisioning
 * succeeded. A logout that fails is not thrown but handed back as a session, attached to the
 * result or to the exception.
 */
#include "core/provisioning/provisioning.h"

#include "core/net/http_exchange.h"
#include "core/net/logout_answer.h"

#include "base/bounded_json.h"

#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>

namespace zelvo {
namespace {

using nlohmann::json;

// A dead server must not hold the sign-in for long.
constexpr std::chrono::seconds userLogoutLimit{5};

// Folds everything that is not a JSON object, such as an array or a number, into a null value, so
// callers have a single case to test for.
json tryJson(const QString& text)
{
    json value = base::parseJson(text.toStdString());
    return value.is_object() ? value : json();
}

json decodeObject(const QString& text)
{
    json value = tryJson(text);
    // Null can only mean "no object" here, because tryJson() passes nothing but objects through.
    if (value.is_null())
        throw GeneralError(QStringLiteral("Antwort des Servers ist kein JSON-Objekt"));
    return value;
}

// A missing member, a member of another type and a null `object` from tryJson() all come back as
// absent, so the answer readers need no checks of their own.
std::optional<QString> stringMember(const json& object, const char* name)
{
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// The login passes no `bearer`, since there is no token yet; the provisioning and logout requests
// pass the one from the login.
HttpHeaders headersFor(const HomeserverAccess& access, const std::optional<QString>& bearer)
{
    HttpHeaders headers;
    headers.append(qMakePair(QByteArray("content-type"), QByteArray("application/json")));
    headers.append(qMakePair(QByteArray("x-zelvo-auth"), access.gatewayKey.toUtf8()));
    if (bearer)
        headers.append(qMakePair(QByteArray("authorization"), "Bearer " + bearer->toUtf8()));
    return headers;
}

QByteArray loginBody(const QString& username, const QString& password, const std::optional<QString>& totpCode)
{
    nlohmann::ordered_json body;
    body["type"] = "m.login.password";
    // The JSON library reads a braced list of pairs that each start with a string as an object, so
    // this becomes {"type": …, "user": …} and not an array.
    body["identifier"] = {{"type", "m.id.user"}, {"user", username.toStdString()}};
    body["password"] = password.toStdString();
    // Tests for presence, not content: an empty code is still sent as "totp_code": "".
    if (totpCode)
        body["totp_code"] = totpCode->toStdString();
    return QByteArray::fromStdString(body.dump());
}

// The server's own "error" text when the body carries one with something to read, else `fallback`:
// the user is shown this message alone.
QString serverErrorOr(const QString& body, const QString& fallback)
{
    // Text of blanks alone counts as nothing to read, but a usable text is returned untrimmed.
    const std::optional<QString> text = stringMember(tryJson(body), "error");
    return text && !text->trimmed().isEmpty() ? *text : fallback;
}

// Drops all trailing slashes so that the paths appended by the callers, which start with one, do
// not double it: "host//" plus "/_matrix" gives "host/_matrix".
QString baseUrl(const HomeserverAccess& access)
{
    return QString(access.homeserverUrl).remove(QRegularExpression(QStringLiteral("/+$")));
}

} // namespace

namespace detail {

LoginAnswer readLoginAnswer(const ExchangeResponse& login)
{
    const QString loginText = login.text();
    if (login.status == 401) {
        // A 401 body that is no JSON object gives an empty errcode and so ends in the general
        // login failure below.
        const QString errcode = stringMember(tryJson(loginText), "errcode").value_or(QString());
        if (errcode == QLatin1String("M_TOTP_REQUIRED"))
            throw TotpRequiredException();
        if (errcode == QLatin1String("M_TOTP_INVALID"))
            throw TotpInvalidException();
        throw ProvisionException(serverErrorOr(loginText, QStringLiteral("Login fehlgeschlagen")));
    }
    if (login.status != 200)
        throw ProvisionException(
            serverErrorOr(loginText, QStringLiteral("Login fehlgeschlagen (%1)").arg(login.status)));

    // From here on the status was 200, so a body that is no object is an error of its own instead
    // of a reason to use a fallback text.
    const json loginAnswer = decodeObject(loginText);
    const std::optional<QString> userToken = stringMember(loginAnswer, "access_token");
    const std::optional<QString> parentUserId = stringMember(loginAnswer, "user_id");
    if (!userToken || !parentUserId)
        throw ProvisionException(QStringLiteral("Login-Antwort unvollständig"));
    return {*userToken, *parentUserId};
}

ProvisionResult readProvisionAnswer(const ExchangeResponse& provisioned)
{
    const QString provisionText = provisioned.text();
    if (provisioned.status != 200)
        throw ProvisionException(serverErrorOr(
            provisionText, QStringLiteral("Provisionierung fehlgeschlagen (%1)").arg(provisioned.status)));

    const json answer = decodeObject(provisionText);
    const std::optional<QString> aiUserId = stringMember(answer, "user_id");
    const std::optional<QString> aiToken = stringMember(answer, "access_token");
    if (!aiUserId || !aiToken)
        throw ProvisionException(QStringLiteral("Provisionierungs-Antwort unvollständig"));
    // The log-in's user ID is not known here; provision() fills in parentUserId, and openSession
    // if the logout fails.
    return ProvisionResult{QString(), *aiUserId, *aiToken, std::nullopt};
}

} // namespace detail

// The parameters are taken by value because the coroutine still reads them after it has been
// suspended; references could dangle by then.
QCoro::Task<ProvisionResult> provision(HomeserverAccess access, QString username, QString password,
                                       std::optional<QString> totpCode)
{
    const QString base = baseUrl(access);

    ExchangeRequest loginRequest;
    loginRequest.method = "POST";
    loginRequest.url = QUrl(base + QStringLiteral("/_matrix/client/v3/login"));
    loginRequest.headers = headersFor(access, std::nullopt);
    loginRequest.body = loginBody(username, password, totpCode);
    // A failure in these two lines leaves provision() at once: no session is known yet that would
    // have to be logged out.
    const ExchangeResponse login = co_await httpExchange(std::move(loginRequest));
    const detail::LoginAnswer user = detail::readLoginAnswer(login);

    ExchangeRequest provisionRequest;
    provisionRequest.method = "POST";
    provisionRequest.url = QUrl(base + QStringLiteral("/_zelvo/ai/provision"));
    provisionRequest.headers = headersFor(access, user.accessToken);
    ProvisionResult result;
    // Keeps the provisioning error until after the logout, because co_await is not allowed inside
    // a catch handler.
    std::exception_ptr failure;
    try {
        const ExchangeResponse provisioned = co_await httpExchange(std::move(provisionRequest));
        result = detail::readProvisionAnswer(provisioned);
    } catch (...) {
        failure = std::current_exception();
    }

    // The user's session has done its one job either way; left alive it would linger among the
    // account's devices with a working token.
    // A named value: GCC 12 mishandles a braced temporary as a co_await operand's argument.
    OpenSession session{access, user.accessToken, QString()};
    std::optional<OpenSession> open = co_await logOutSession(std::move(session));
    // Both steps failed: the original error is reduced to its text, since ProvisionException is
    // the type that can carry the open session to the caller.
    if (failure && open) {
        ProvisionException carried(errorText(failure));
        carried.openSession = std::move(open);
        throw carried;
    }
    // The logout worked, so the original exception goes on with its own type.
    if (failure)
        std::rethrow_exception(failure);
    result.parentUserId = user.userId;
    result.openSession = std::move(open);
    co_return result;
}

// Failures of the exchange do not leave as exceptions: a refused logout and one without an answer
// both end up as text in `refusal`.
QCoro::Task<std::optional<OpenSession>> logOutSession(OpenSession session)
{
    ExchangeRequest logoutRequest;
    logoutRequest.method = "POST";
    logoutRequest.url = QUrl(baseUrl(session.access) + QStringLiteral("/_matrix/client/v3/logout"));
    logoutRequest.headers = headersFor(session.access, session.accessToken);
    logoutRequest.timeLimit = userLogoutLimit;
    logoutRequest.bodyLimit = logoutAnswerLimit;
    std::optional<QString> refusal;
    try {
        const ExchangeResponse answer = co_await httpExchange(std::move(logoutRequest));
        refusal = logoutRefusal(answer.status, answer.body);
    } catch (...) {
        refusal = errorText(std::current_exception());
    }
    if (!refusal)
        co_return std::nullopt;
    // The session goes back with the same access and token, so the caller can pass it in again
    // unchanged.
    session.refusal = *refusal;
    co_return session;
}

} // namespace zelvo
