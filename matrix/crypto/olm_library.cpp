#include "matrix/crypto/olm_library.h"

#include "matrix/crypto/olm_object.h"

#include <QString>

#include <atomic>

namespace matrix::crypto {
namespace {

std::atomic<bool> ready{false};

} // namespace

void initialiseLibrary()
{
    std::uint8_t major = 0, minor = 0, patch = 0;
    olm_get_library_version(&major, &minor, &patch);
    if (major != 3)
        throw CryptoError(CryptoError::Kind::libraryVersion,
                          QStringLiteral("%1.%2.%3").arg(int(major)).arg(int(minor)).arg(int(patch)));
    // A throwaway object shows that the library can set up its state in this process.
    detail::UtilityHandle utility;
    if (!utility.get())
        throw CryptoError(CryptoError::Kind::libraryUnusable);
    ready = true;
}

bool libraryReady() { return ready; }

} // namespace matrix::crypto
