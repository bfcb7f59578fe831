/*
 * Wraps libolm's Megolm sessions in movable C++ types that take and return strings. An outbound
 * session starts from fresh random bytes, its session key starts an inbound session elsewhere, and
 * what the first encrypts the second decrypts. Both sides can be pickled under the same pickleKey
 * and restored later. Most calls follow one pattern: ask libolm for the output length, allocate
 * that much, let it write, and hand the result code to checked; decrypt alone treats failure as an
 * ordinary answer.
 */
#include "matrix/crypto/group_session.h"

#include "matrix/crypto/olm_object.h"
#include "matrix/crypto/random_bytes.h"

namespace matrix::crypto {

using detail::checked;
using detail::pickleKey;
using detail::scratch;

// Defined here so that the header needs no libolm types.
struct OutboundGroupSession::Impl {
    detail::OutboundGroupHandle session;
};

struct InboundGroupSession::Impl {
    detail::InboundGroupHandle session;
};

namespace {

// Overloads on the session type let the calls below name one function for either side.
const char* lastError(OlmOutboundGroupSession* session) { return olm_outbound_group_session_last_error(session); }
const char* lastError(OlmInboundGroupSession* session) { return olm_inbound_group_session_last_error(session); }

// libolm takes some buffers as uint8_t and others as void; this views the string's own storage and
// copies nothing, so the pointer holds only while the string is neither resized nor destroyed.
std::uint8_t* bytes(std::string& text) { return reinterpret_cast<std::uint8_t*>(text.data()); }

} // namespace

OutboundGroupSession::OutboundGroupSession(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it. A
// session that was moved from holds a null d_ and may only be assigned to or destroyed.
OutboundGroupSession::OutboundGroupSession(OutboundGroupSession&&) noexcept = default;
OutboundGroupSession& OutboundGroupSession::operator=(OutboundGroupSession&&) noexcept = default;
OutboundGroupSession::~OutboundGroupSession() = default;

OutboundGroupSession OutboundGroupSession::create()
{
    auto impl = std::make_unique<Impl>();
    OlmOutboundGroupSession* session = impl->session.get();
    // libolm draws no randomness itself: the caller supplies as many bytes as it asks for, and the
    // session's secrets come from them.
    std::string random = randomBytes(olm_init_outbound_group_session_random_length(session));
    checked(olm_init_outbound_group_session(session, bytes(random), random.size()), lastError(session));
    return OutboundGroupSession(std::move(impl));
}

OutboundGroupSession OutboundGroupSession::fromPickle(const std::string& pickle)
{
    auto impl = std::make_unique<Impl>();
    OlmOutboundGroupSession* session = impl->session.get();
    // libolm decodes a pickle in place and so destroys its input; it works on this string, and the
    // caller's pickle stays intact.
    std::string input = scratch(pickle);
    checked(olm_unpickle_outbound_group_session(session, pickleKey.data(), pickleKey.size(), input.data(),
                                                input.size()),
            lastError(session));
    return OutboundGroupSession(std::move(impl));
}

// Captures the ratchet at its current index. The same pickleKey must be used to restore it,
// otherwise fromPickle fails.
std::string OutboundGroupSession::pickle() const
{
    OlmOutboundGroupSession* session = d_->session.get();
    std::string out(olm_pickle_outbound_group_session_length(session), '\0');
    checked(olm_pickle_outbound_group_session(session, pickleKey.data(), pickleKey.size(), out.data(), out.size()),
            lastError(session));
    return out;
}

// The id is the same on both sides, so an inbound session made from sessionKey reports the id of
// its outbound session.
std::string OutboundGroupSession::id() const
{
    OlmOutboundGroupSession* session = d_->session.get();
    std::string out(olm_outbound_group_session_id_length(session), '\0');
    checked(olm_outbound_group_session_id(session, bytes(out), out.size()), lastError(session));
    return out;
}

// The key opens messages from the current index on, so it has to be taken before encrypting
// whatever its receiver should read. Taken after three messages, it starts at index 3, and
// messages 0 to 2 stay closed to its holder.
std::string OutboundGroupSession::sessionKey() const
{
    OlmOutboundGroupSession* session = d_->session.get();
    std::string out(olm_outbound_group_session_key_length(session), '\0');
    checked(olm_outbound_group_session_key(session, bytes(out), out.size()), lastError(session));
    return out;
}

// The index the next message will get: 0 for a new session, 3 after three calls to encrypt.
std::uint32_t OutboundGroupSession::messageIndex() const
{
    return olm_outbound_group_session_message_index(d_->session.get());
}

// Each call advances the ratchet by one. A pickle taken earlier still holds the old index, and
// restoring it would encrypt another message with a key already used, so the session must be
// pickled again after encrypting.
std::string OutboundGroupSession::encrypt(const std::string& plaintext)
{
    OlmOutboundGroupSession* session = d_->session.get();
    std::string out(olm_group_encrypt_message_length(session, plaintext.size()), '\0');
    checked(olm_group_encrypt(session, reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size(),
                              bytes(out), out.size()),
            lastError(session));
    return out;
}

InboundGroupSession::InboundGroupSession(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}
InboundGroupSession::InboundGroupSession(InboundGroupSession&&) noexcept = default;
InboundGroupSession& InboundGroupSession::operator=(InboundGroupSession&&) noexcept = default;
InboundGroupSession::~InboundGroupSession() = default;

InboundGroupSession InboundGroupSession::fromSessionKey(const std::string& sessionKey)
{
    auto impl = std::make_unique<Impl>();
    OlmInboundGroupSession* session = impl->session.get();
    std::string input = scratch(sessionKey);
    checked(olm_init_inbound_group_session(session, bytes(input), input.size()), lastError(session));
    return InboundGroupSession(std::move(impl));
}

// An exported key lacks the signature that a session key carries, so libolm takes it in through a
// separate import call; fromSessionKey does not read this form.
InboundGroupSession InboundGroupSession::fromExportedKey(const std::string& exportedKey)
{
    auto impl = std::make_unique<Impl>();
    OlmInboundGroupSession* session = impl->session.get();
    std::string input = scratch(exportedKey);
    checked(olm_import_inbound_group_session(session, bytes(input), input.size()), lastError(session));
    return InboundGroupSession(std::move(impl));
}

// `index` may be firstKnownIndex or later. An earlier one fails, because the ratchet runs only
// forwards.
std::string InboundGroupSession::exportAt(std::uint32_t index) const
{
    OlmInboundGroupSession* session = d_->session.get();
    std::string out(olm_export_inbound_group_session_length(session), '\0');
    checked(olm_export_inbound_group_session(session, bytes(out), out.size(), index), lastError(session));
    return out;
}

InboundGroupSession InboundGroupSession::fromPickle(const std::string& pickle)
{
    auto impl = std::make_unique<Impl>();
    OlmInboundGroupSession* session = impl->session.get();
    std::string input = scratch(pickle);
    checked(olm_unpickle_inbound_group_session(session, pickleKey.data(), pickleKey.size(), input.data(),
                                               input.size()),
            lastError(session));
    return InboundGroupSession(std::move(impl));
}

std::string InboundGroupSession::pickle() const
{
    OlmInboundGroupSession* session = d_->session.get();
    std::string out(olm_pickle_inbound_group_session_length(session), '\0');
    checked(olm_pickle_inbound_group_session(session, pickleKey.data(), pickleKey.size(), out.data(), out.size()),
            lastError(session));
    return out;
}

std::string InboundGroupSession::id() const
{
    OlmInboundGroupSession* session = d_->session.get();
    std::string out(olm_inbound_group_session_id_length(session), '\0');
    checked(olm_inbound_group_session_id(session, bytes(out), out.size()), lastError(session));
    return out;
}

std::uint32_t InboundGroupSession::firstKnownIndex() const
{
    return olm_inbound_group_session_first_known_index(d_->session.get());
}

// Messages may come in any order, and the same ciphertext decrypts again each time; messageIndex
// is what lets a caller notice a replay. `unknownIndex` is written only when olm_group_decrypt
// itself fails, so the caller should give it a starting value.
std::optional<InboundGroupSession::Decrypted> InboundGroupSession::decrypt(const std::string& ciphertext,
                                                                           bool* unknownIndex) const
{
    OlmInboundGroupSession* session = d_->session.get();
    // Asking for the length already destroys the buffer it reads, so the decryption below needs a
    // second copy of the ciphertext.
    std::string probe = scratch(ciphertext);
    const std::size_t maxLength = olm_group_decrypt_max_plaintext_length(session, bytes(probe), probe.size());
    if (maxLength == olm_error())
        return std::nullopt;
    std::string input = scratch(ciphertext);
    Decrypted result;
    result.plaintext.assign(maxLength, '\0');
    const std::size_t length = olm_group_decrypt(session, bytes(input), input.size(), bytes(result.plaintext),
                                                 result.plaintext.size(), &result.messageIndex);
    if (length == olm_error()) {
        if (unknownIndex)
            *unknownIndex = olm_inbound_group_session_last_error_code(session) == OLM_UNKNOWN_MESSAGE_INDEX;
        return std::nullopt;
    }
    // maxLength is only an upper bound; without this the plaintext would end in NUL bytes.
    result.plaintext.resize(length);
    return result;
}

} // namespace matrix::crypto
