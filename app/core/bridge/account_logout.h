#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

namespace zelvo::detail {

// Logs `token` out at the homeserver through the bridge's own HTTP path (gateway and user-agent
// headers), within a few seconds. Gives why the token may still be valid — no answer, an error status
// other than 401 M_UNKNOWN_TOKEN —, or nothing once it works no more.
QCoro::Task<std::optional<QString>> logOutAccount(QString homeserverUrl, QString token, QString gatewayKey);

} // namespace zelvo::detail
