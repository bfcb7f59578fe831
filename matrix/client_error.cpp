/*
 * Turns an error kind and its detail into the English message handed to the Error base, while kind
 * and raw detail stay readable on the exception.
 */
#include "matrix/client_error.h"

namespace matrix {
namespace {

QString describe(ClientError::Kind kind, const QString& detail)
{
    using Kind = ClientError::Kind;
    // There is no default branch, so a compiler can warn about a kind left out here.
    switch (kind) {
    case Kind::unknownRoom:
        // Only this message shows the detail.
        return QStringLiteral("unknown room: ") + detail;
    case Kind::noStoredSession:
        return QStringLiteral("no stored session");
    case Kind::encryptionNotRunning:
        return QStringLiteral("sending into an encrypted room without encryption is not possible");
    case Kind::answerNotJson:
        return QStringLiteral("invalid answer of the homeserver (not JSON)");
    case Kind::badWhoamiAnswer:
        return QStringLiteral("invalid answer of the homeserver to whoami");
    case Kind::badCreateRoomAnswer:
        return QStringLiteral("invalid answer of the homeserver to createRoom");
    case Kind::badSendAnswer:
        return QStringLiteral("invalid answer of the homeserver to the send");
    case Kind::syncWithoutNextBatch:
        return QStringLiteral("sync answer without next_batch");
    }
    return QStringLiteral("client failure");
}

} // namespace

// The base is built before the members, so describe() reads detail before it is moved from.
ClientError::ClientError(Kind kind, QString detail)
    : Error(describe(kind, detail).toStdString()), kind_(kind), detail_(std::move(detail))
{
}

} // namespace matrix
