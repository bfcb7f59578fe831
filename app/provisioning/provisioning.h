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
// login's token for exactly one provisioning request. The user's own token is then dropped.
QCoro::Task<ProvisionResult> provision(HomeserverAccess access, QString username, QString password,
                                       std::optional<QString> totpCode);

} // namespace zelvo
