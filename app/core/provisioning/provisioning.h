#pragma once

#include "common/errors.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace zelvo {

// Where sign-in goes: the homeserver's base URL and the gateway key every request carries.
struct HomeserverAccess {
    QString homeserverUrl;
    QString gatewayKey;
};

// The user's own session of a sign-in whose logout failed: its token may still work. Held in memory
// only, never stored, so that its logout can be tried again.
struct OpenSession {
    HomeserverAccess access;
    QString accessToken;
    QString refusal; // why the last logout failed, for the user
};

// The identity of the user's AI account, as provisioning hands it out.
struct ProvisionResult {
    QString parentUserId;
    QString aiUserId;
    QString accessToken;
    // The user's session, when its logout failed.
    std::optional<OpenSession> openSession;
};

// Sign-in or provisioning failed; the message is meant for the user.
class ProvisionException : public Error {
public:
    using Error::Error;
    // The user's session, when provisioning failed after the log-in and so did the session's logout.
    std::optional<OpenSession> openSession;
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

// Logs in with the user's password (and TOTP code, when given — also when empty) and uses the
// login's token for exactly one provisioning request. That session is then logged out, whatever the
// provisioning answered. A logout that gets no answer within a few seconds, or one other than a 2xx
// or 401 M_UNKNOWN_TOKEN, leaves the session open: it comes back as `openSession` of the result, or
// of the ProvisionException when provisioning failed too (any other failure is then carried by one).
QCoro::Task<ProvisionResult> provision(HomeserverAccess access, QString username, QString password,
                                       std::optional<QString> totpCode);

// Tries the open session's logout again: absent once it worked, else the session with the new reason.
QCoro::Task<std::optional<OpenSession>> logOutSession(OpenSession session);

struct ExchangeResponse;

namespace detail {

// The user's own session, as the log-in answer gives it.
struct LoginAnswer {
    QString accessToken;
    QString userId;
};

// What provision() makes of the log-in answer: the session, or the exception it throws
// (TotpRequiredException, TotpInvalidException, ProvisionException, GeneralError).
LoginAnswer readLoginAnswer(const ExchangeResponse& login);

// What provision() makes of the provisioning answer: the AI account's user ID and token in a
// ProvisionResult without parentUserId, or the ProvisionException or GeneralError it throws.
ProvisionResult readProvisionAnswer(const ExchangeResponse& provisioned);

} // namespace detail

} // namespace zelvo
