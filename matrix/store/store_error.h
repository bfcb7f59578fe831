#pragma once

#include <stdexcept>

namespace matrix {

// The store could not be opened, read or written (SQLite failure, unknown schema).
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An encrypted value of the store does not open with the key given: the key changed or the data was
// altered. The owner of the store can only clear it and start over.
class StoreKeyError : public StoreError {
public:
    using StoreError::StoreError;
};

} // namespace matrix
