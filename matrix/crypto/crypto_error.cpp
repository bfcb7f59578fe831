/*
 * Builds the message of a cryptographic failure from its kind. Callers can tell failures apart by
 * kind() without reading the text, and detail() returns what was passed in even where the message
 * leaves it out. The detail goes into the message for two kinds, the Olm error name and the
 * library version.
 */
#include "matrix/crypto/crypto_error.h"

namespace matrix::crypto {
namespace {

QString describe(CryptoError::Kind kind, const QString& detail)
{
    using Kind = CryptoError::Kind;
    // Every kind has its own case and there is no default, so a compiler can warn when a new one
    // lacks a message. The return after the switch covers a value outside the enumeration.
    switch (kind) {
    case Kind::olm:
        return QStringLiteral("Olm: ") + detail;
    case Kind::unexpectedKeyList:
        return QStringLiteral("Olm: unexpected key list");
    case Kind::libraryVersion:
        // A detail of "2.1.0" gives "Olm library version 2.1.0 is not supported (3.x expected)".
        return QStringLiteral("Olm library version %1 is not supported (3.x expected)").arg(detail);
    case Kind::libraryUnusable:
        return QStringLiteral("Olm library cannot be used");
    case Kind::crossSigningSeedMissing:
        return QStringLiteral("cross-signing seed missing");
    case Kind::seedLength:
        return QStringLiteral("signing key: seed of wrong length");
    case Kind::deviceWithoutKeys:
        return QStringLiteral("device without keys");
    case Kind::signedFloat:
        return QStringLiteral("signed data holds a floating-point number");
    case Kind::signedNumberTooLarge:
        return QStringLiteral("signed data holds a number too large");
    case Kind::signedTooDeep:
        return QStringLiteral("signed data nested too deep");
    case Kind::signedNotUtf8:
        return QStringLiteral("signed data is not valid UTF-8");
    case Kind::roomKeyDiscarded:
        return QStringLiteral("the room key was discarded while sending");
    case Kind::roomKeyNotShared:
        return QStringLiteral("the room key could not be shared, the members keep changing");
    case Kind::deviceKeysLost:
        return QStringLiteral("this device's keys are lost and the homeserver still holds the old ones; "
                              "sign out and sign in again");
    case Kind::noDeviceToVerify:
        return QStringLiteral("no device of the user to verify is known");
    }
    return QStringLiteral("cryptographic failure");
}

} // namespace

// The message must be made first: the base is initialised before detail_ takes over the string.
CryptoError::CryptoError(Kind kind, QString detail)
    : Error(describe(kind, detail).toStdString()), kind_(kind), detail_(std::move(detail))
{
}

} // namespace matrix::crypto
