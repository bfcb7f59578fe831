#pragma once

#include "matrix/error.h"

#include <QString>

namespace matrix {

// The store could not be opened, read or written (SQLite failure, unknown schema).
class StoreError : public Error {
public:
    enum class Kind {
        sqlite,            // detail() is the operation and SQLite's own text
        fileNotCreated,    // detail() is the database file's path
        newerSchema,       // a later version of the program made the store
        cipherUnavailable, // OpenSSL could not set up the cipher
        noRandomBytes,
        sealFailed,
        // The two of StoreKeyError:
        unreadableValue,   // a sealed value is not in the sealed format at all
        wrongKey,          // a sealed value does not open with the key given
    };

    explicit StoreError(Kind kind, QString detail = {});
    Kind kind() const { return kind_; }
    const QString& detail() const { return detail_; }

private:
    Kind kind_;
    QString detail_;
};

// An encrypted value of the store does not open with the key given: the key changed or the data was
// altered. The owner of the store can only clear it and start over.
class StoreKeyError : public StoreError {
public:
    using StoreError::StoreError;
};

} // namespace matrix
