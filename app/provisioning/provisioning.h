#pragma once

#include "core/errors.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace zelvo {

// The identity of the user's AI account, as provisioning hands it out.
struct ProvisionResult {
    QString parentUserId;
    QString aiUserId;
    QString accessToken;
};

// Sign-in or provisioning failed; the message is meant for the user.
class ProvisionException : public Error {
public:
    using Error::Error;
};

// The account needs a TOTP code and none was sent.
class TotpRequiredException : public Error {
public:
    TotpRequiredException() : Error(QStringLiteral("TOTP-Code erforderlich")) {}
};

// The TOTP code that was sent was rejected.
class TotpInvalidException : public Error {
public:
    TotpInvalidException() : Error(QStringLiteral("TOTP-Code ungültig")) {}
};

// Where sign-in goes: the homeserver's base URL and the gateway key every request carries.
struct HomeserverAccess {
    QString homeserverUrl;
    QString gatewayKey;
};

// Logs in with the user's password (and TOTP code, when given — also when empty) and uses the
// login's token for exactly one provisioning request. That session is then logged out, whatever the
// provisioning answered; a logout that fails or takes more than a few seconds is ignored.
QCoro::Task<ProvisionResult> provision(HomeserverAccess access, QString username, QString password,
                                       std::optional<QString> totpCode);

struct HttpResponse;

namespace detail {

// The user's own session, as the log-in answer gives it.
struct LoginAnswer {
    QString accessToken;
    QString userId;
};

// What provision() makes of the log-in answer: the session, or the exception it throws
// (TotpRequiredException, TotpInvalidException, ProvisionException, GeneralError).
LoginAnswer readLoginAnswer(const HttpResponse& login);

// What provision() makes of the provisioning answer: the AI account's user ID and token in a
// ProvisionResult without parentUserId, or the ProvisionException or GeneralError it throws.
ProvisionResult readProvisionAnswer(const HttpResponse& provisioned);

} // namespace detail

} // namespace zelvo
