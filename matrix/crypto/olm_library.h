#pragma once

namespace matrix::crypto {

// Checks once per process that the Olm library is usable. Throws CryptoError (libraryVersion,
// libraryUnusable) when it is not; afterwards libraryReady() tells the outcome.
void initialiseLibrary();
bool libraryReady();

} // namespace matrix::crypto
