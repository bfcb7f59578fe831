#pragma once

#include <QString>

#include <stdexcept>

namespace matrix {

// Raised for an error answer of the homeserver (a Matrix error object, or any status of 400 and above).
class MatrixError : public std::runtime_error {
public:
    MatrixError(int status, QString errcode, QString error);
    int status() const { return status_; }
    const QString& errcode() const { return errcode_; }
    const QString& error() const { return error_; }

private:
    int status_;
    QString errcode_;
    QString error_;
};

} // namespace matrix
