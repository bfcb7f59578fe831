#pragma once

#include "matrix/error.h"

#include <QString>

namespace matrix::crypto {

// A cryptographic operation failed (libolm refused, a key or message was malformed). It names the
// failure only, never key material.
class CryptoError : public Error {
public:
    enum class Kind {
        olm,                     // libolm refused; detail() is its error name
        unexpectedKeyList,       // libolm listed keys in a form it never uses
        libraryVersion,          // detail() is the version found, e.g. "2.1.0"
        libraryUnusable,
        crossSigningSeedMissing, // a stored cross-signing seed is missing
        seedLength,              // a signing key's seed has the wrong length
        deviceWithoutKeys,       // a device to encrypt for lacks its curve25519 or ed25519 key
        signedFloat,             // data to sign or verify holds a floating-point number,
        signedNumberTooLarge,    // a number beyond what canonical JSON allows,
        signedTooDeep,           // is nested too deep,
        signedNotUtf8,           // or is not valid UTF-8
        roomKeyDiscarded,        // the room's session was discarded while a send used it
        roomKeyNotShared,        // the room's members kept changing while its key was being shared
        deviceKeysLost,          // the homeserver holds other keys for this device: only a new sign-in helps
        noDeviceToVerify,        // a verification was asked of a user none of whose devices is known
    };

    explicit CryptoError(Kind kind, QString detail = {});
    Kind kind() const { return kind_; }
    const QString& detail() const { return detail_; }

private:
    Kind kind_;
    QString detail_;
};

// The system's random source gave nothing. Not a CryptoError: code that skips a malformed key or
// message must not skip this.
class RandomnessError : public Error {
public:
    RandomnessError() : Error("no random bytes available") {}
};

} // namespace matrix::crypto
