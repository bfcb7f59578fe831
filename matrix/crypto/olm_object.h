#pragma once

#include "matrix/crypto/crypto_error.h"
#include "matrix/crypto/olm_session.h"

#include <olm/olm.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

// Private to the wrapper sources: the only files that include libolm.
namespace matrix::crypto::detail {

// Throws CryptoError with libolm's failure text when `result` is libolm's error value.
std::size_t checked(std::size_t result, const char* lastError);

// One libolm object in memory of its own, wiped and freed with the wrapper. libolm objects live in
// caller-provided memory; Size, Init and Clear are the matching libolm functions.
template <typename T, std::size_t (*Size)(), T* (*Init)(void*), std::size_t (*Clear)(T*)>
class OlmObject {
public:
    OlmObject() : memory_(new std::byte[Size()]), object_(Init(memory_.get())) {}
    OlmObject(OlmObject&& other) noexcept
        : memory_(std::move(other.memory_)), object_(std::exchange(other.object_, nullptr))
    {
    }
    OlmObject& operator=(OlmObject&& other) noexcept
    {
        if (this != &other) {
            wipe_();
            memory_ = std::move(other.memory_);
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    ~OlmObject() { wipe_(); }

    T* get() const { return object_; }

private:
    void wipe_()
    {
        if (object_)
            Clear(object_);
        object_ = nullptr;
    }

    std::unique_ptr<std::byte[]> memory_;
    T* object_;
};

// libolm decodes its input buffers in place: every input goes in as a copy of its own.
inline std::string scratch(const std::string& input) { return input; }

// The fixed key of libolm's own pickle encryption. Pickles are confidential because the store seals
// them with its key; this one only satisfies libolm's format.
extern const std::string pickleKey;

using AccountHandle = OlmObject<OlmAccount, olm_account_size, olm_account, olm_clear_account>;
using SessionHandle = OlmObject<OlmSession, olm_session_size, olm_session, olm_clear_session>;
using UtilityHandle = OlmObject<OlmUtility, olm_utility_size, olm_utility, olm_clear_utility>;
using OutboundGroupHandle = OlmObject<OlmOutboundGroupSession, olm_outbound_group_session_size,
                                      olm_outbound_group_session, olm_clear_outbound_group_session>;
using InboundGroupHandle = OlmObject<OlmInboundGroupSession, olm_inbound_group_session_size,
                                     olm_inbound_group_session, olm_clear_inbound_group_session>;

} // namespace matrix::crypto::detail

namespace matrix::crypto {

struct Session::Impl {
    detail::SessionHandle session;
};

} // namespace matrix::crypto
