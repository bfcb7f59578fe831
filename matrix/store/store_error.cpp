/*
 * Turns a failure kind into the message handed to the Error base class, and keeps kind and detail
 * for callers that need to tell failures apart.
 */
#include "matrix/store/store_error.h"

namespace matrix {
namespace {

QString describe(StoreError::Kind kind, const QString& detail)
{
    using Kind = StoreError::Kind;
    // Without a default case, compilers can warn when a new kind has no text.
    switch (kind) {
    case Kind::sqlite:
        return QStringLiteral("SQLite: ") + detail;
    case Kind::fileNotCreated:
        return QStringLiteral("the database file cannot be created: ") + detail;
    case Kind::newerSchema:
        return QStringLiteral("the store was made by a newer version of the program");
    case Kind::cipherUnavailable:
        return QStringLiteral("encryption not available");
    case Kind::noRandomBytes:
        return QStringLiteral("no random bytes available");
    case Kind::sealFailed:
        return QStringLiteral("encrypting failed");
    case Kind::unreadableValue:
        return QStringLiteral("stored value is unreadable");
    case Kind::wrongKey:
        return QStringLiteral("the store key does not fit the stored data");
    }
    return QStringLiteral("store failure");
}

} // namespace

// The base class is initialized first, so describe reads the detail before it is moved away.
StoreError::StoreError(Kind kind, QString detail)
    : Error(describe(kind, detail).toStdString()), kind_(kind), detail_(std::move(detail))
{
}

} // namespace matrix
