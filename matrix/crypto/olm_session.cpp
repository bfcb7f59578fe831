/*
 * Wraps a libolm session: restoring and pickling it, matching pre-key messages, encrypting and
 * decrypting. Encrypting and decrypting advance the ratchet held in memory, so the caller must
 * store a new pickle after either. Most failures throw CryptoError through checked, but decrypt
 * returns nothing and matchesInbound returns false, which lets a caller try one session after
 * another.
 */
#include "matrix/crypto/olm_session.h"

#include "matrix/crypto/olm_object.h"
#include "matrix/crypto/random_bytes.h"

namespace matrix::crypto {

using detail::checked;
using detail::scratch;

namespace {

const char* lastError(OlmSession* session) { return olm_session_last_error(session); }

} // namespace

Session::Session(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

Session Session::fromPickle(const std::string& pickle)
{
    auto impl = std::make_unique<Impl>();
    OlmSession* session = impl->session.get();
    std::string input = scratch(pickle);
    checked(olm_unpickle_session(session, detail::pickleKey.data(), detail::pickleKey.size(), input.data(),
                                 input.size()),
            lastError(session));
    return Session(std::move(impl));
}

std::string Session::pickle() const
{
    OlmSession* session = d_->session.get();
    std::string out(olm_pickle_session_length(session), '\0');
    checked(olm_pickle_session(session, detail::pickleKey.data(), detail::pickleKey.size(), out.data(), out.size()),
            lastError(session));
    return out;
}

std::string Session::id() const
{
    OlmSession* session = d_->session.get();
    std::string out(olm_session_id_length(session), '\0');
    checked(olm_session_id(session, out.data(), out.size()), lastError(session));
    return out;
}

// libolm returns 1 for a match, 0 for none and its error value for a malformed message; the last
// two both count as no match.
bool Session::matchesInbound(const std::string& theirIdentityKey, const std::string& preKeyMessage) const
{
    OlmSession* session = d_->session.get();
    std::string input = scratch(preKeyMessage);
    const std::size_t result = olm_matches_inbound_session_from(session, theirIdentityKey.data(),
                                                                theirIdentityKey.size(), input.data(), input.size());
    return result == 1;
}

OlmMessage Session::encrypt(const std::string& plaintext)
{
    OlmSession* session = d_->session.get();
    OlmMessage message;
    // Type, randomness and length describe the next message, so they are asked for before
    // olm_encrypt moves the session on.
    message.type = int(olm_encrypt_message_type(session));
    std::string random = randomBytes(olm_encrypt_random_length(session));
    message.body.assign(olm_encrypt_message_length(session, plaintext.size()), '\0');
    checked(olm_encrypt(session, plaintext.data(), plaintext.size(), random.data(), random.size(),
                        message.body.data(), message.body.size()),
            lastError(session));
    return message;
}

std::optional<std::string> Session::decrypt(const OlmMessage& message)
{
    OlmSession* session = d_->session.get();
    // The length query decodes this copy in place and ruins it, so the decryption below needs a
    // fresh one.
    std::string probe = scratch(message.body);
    const std::size_t maxLength = olm_decrypt_max_plaintext_length(session, message.type, probe.data(), probe.size());
    if (maxLength == olm_error())
        return std::nullopt;
    std::string input = scratch(message.body);
    std::string plaintext(maxLength, '\0');
    const std::size_t length =
        olm_decrypt(session, message.type, input.data(), input.size(), plaintext.data(), plaintext.size());
    if (length == olm_error())
        return std::nullopt;
    // The maximum includes cipher padding: a 5-byte text in one 16-byte block gives maxLength 16
    // and length 5, and the rest is cut off.
    plaintext.resize(length);
    return plaintext;
}

} // namespace matrix::crypto
