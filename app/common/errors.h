#pragma once

#include <QString>

#include <exception>
#include <stdexcept>

namespace zelvo {

// Base of every failure the program raises itself. The text form is what callers show after their
// own prefix ("Fehler: ", "❌ Fehler: ") or as a whole line; it never holds a secret.
class Error : public std::exception {
public:
    explicit Error(QString message);
    const QString& message() const { return message_; }
    virtual QString textForm() const { return message_; }
    const char* what() const noexcept override;

private:
    QString message_;
    mutable QByteArray what_;
};

// A call made at the wrong moment; text form "Bad state: " + message.
class StateError : public Error {
public:
    using Error::Error;
    QString textForm() const override { return QStringLiteral("Bad state: ") + message(); }
};

// Any other failure meant for the user; text form "Exception: " + message.
class GeneralError : public Error {
public:
    using Error::Error;
    QString textForm() const override { return QStringLiteral("Exception: ") + message(); }
};

// A caller passed a value the function does not accept; text form "Invalid argument(s): " + message.
class InvalidArgumentError : public Error {
public:
    using Error::Error;
    QString textForm() const override { return QStringLiteral("Invalid argument(s): ") + message(); }
};

// The HTTP client could not complete a request (no connection, name resolution, TLS, time-out).
class NetworkError : public Error {
public:
    using Error::Error;
};

// The text form of any failure, also of foreign exceptions: the Matrix library's in German
// (matrixErrorText), a cancellation as "Anfrage abgebrochen".
QString errorText(const std::exception& error);
QString errorText(std::exception_ptr error);

} // namespace zelvo
