#include "matrix/crypto/olm_library.h"

#include "matrix/crypto/olm_object.h"

#include <atomic>
#include <string>

namespace matrix::crypto {
namespace {

std::atomic<bool> ready{false};

} // namespace

void initialiseLibrary()
{
    std::uint8_t major = 0, minor = 0, patch = 0;
    olm_get_library_version(&major, &minor, &patch);
    if (major != 3)
        throw std::runtime_error("Olm-Bibliothek in Version " + std::to_string(major) + '.' + std::to_string(minor)
                                 + '.' + std::to_string(patch) + " wird nicht unterstützt (erwartet 3.x)");
    // A throwaway object shows that the library can set up its state in this process.
    detail::UtilityHandle utility;
    if (!utility.get())
        throw std::runtime_error("Olm-Bibliothek lässt sich nicht verwenden");
    ready = true;
}

bool libraryReady() { return ready; }

} // namespace matrix::crypto
