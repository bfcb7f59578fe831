/*
 * Builds the errors that stand for a homeserver's refusal, with a text such as "homeserver
 * answered with HTTP 403 (M_FORBIDDEN)" when the server gave no words of its own.
 */
#include "matrix/matrix_error.h"

namespace matrix {
namespace {

QString describe(int status, const QString& errcode, const QString& error)
{
    QString text = QStringLiteral("homeserver answered with HTTP %1").arg(status);
    if (!errcode.isEmpty())
        text += QStringLiteral(" (%1)").arg(errcode);
    if (!error.isEmpty())
        text += QStringLiteral(": ") + error;
    return text;
}

} // namespace

// The base class is initialised first, so describe() reads both strings before they are moved into
// the members.
MatrixError::MatrixError(int status, QString errcode, QString error)
    : Error(describe(status, errcode, error).toStdString()),
      status_(status),
      errcode_(std::move(errcode)),
      error_(std::move(error))
{
}

ContentTooLargeError::ContentTooLargeError()
    : MatrixError(413, QStringLiteral("M_TOO_LARGE"), QStringLiteral("message too large for one event"))
{
}

} // namespace matrix
