#pragma once

namespace matrix::crypto {

// Checks once per process that the Olm library is usable. Throws std::runtime_error with a
// readable text when it is not; afterwards libraryReady() tells the outcome.
void initialiseLibrary();
bool libraryReady();

} // namespace matrix::crypto
