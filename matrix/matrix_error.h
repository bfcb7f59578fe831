#pragma once

#include "matrix/error.h"

#include <QString>

namespace matrix {

// Raised for an error answer of the homeserver (a Matrix error object, or any status of 400 and above).
class MatrixError : public Error {
public:
    MatrixError(int status, QString errcode, QString error);
    int status() const { return status_; }
    const QString& errcode() const { return errcode_; }
    // The server's own words (its "error" member, or the start of a body that is no error object).
    const QString& error() const { return error_; }

private:
    int status_;
    QString errcode_;
    QString error_;
};

// An event content above Client::maxContentBytes, refused before sending. It looks as the homeserver's
// own refusal would (413 M_TOO_LARGE), so callers treat both alike.
class ContentTooLargeError : public MatrixError {
public:
    ContentTooLargeError();
};

} // namespace matrix
