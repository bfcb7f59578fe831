#include "matrix/crypto/crypto_factory.h"

#include "matrix/crypto/device_directory.h"
#include "matrix/crypto/machine.h"
#include "matrix/crypto/olm_library.h"

namespace matrix::crypto {
namespace {

// A coroutine of its own, not a lambda's: the factory object need not outlive the set-up.
QCoro::Task<std::unique_ptr<detail::CryptoHooks>> setUpLayer(bool encrypt, detail::CryptoSession session)
{
    if (!encrypt || !libraryReady())
        co_return std::make_unique<DeviceDirectory>(session.api, session.store);
    co_return co_await Machine::setUp(session.api, session.store, std::move(session.userId),
                                      std::move(session.deviceId), std::move(session.members));
}

} // namespace

detail::CryptoFactory cryptoFactory(bool encrypt)
{
    return [encrypt](detail::CryptoSession session) { return setUpLayer(encrypt, std::move(session)); };
}

} // namespace matrix::crypto
