/*
 * Wraps a libolm account behind strings, JSON and exceptions. A call that produces data first asks
 * libolm for the buffer size or randomness it needs, and checked turns a failure into CryptoError.
 * An account starts in create or fromPickle, and key changes live in memory until the caller
 * stores a new pickle. New keys are generated, listed, uploaded and then marked as published, in
 * that order.
 */
#include "matrix/crypto/olm_account.h"

#include "matrix/crypto/olm_object.h"
#include "matrix/crypto/random_bytes.h"
#include "base/bounded_json.h"

namespace matrix::crypto {

using detail::checked;
using detail::scratch;

struct Account::Impl {
    detail::AccountHandle account;
};

namespace {

const char* lastError(OlmAccount* account) { return olm_account_last_error(account); }

// Rejects anything but a JSON object, because the callers use value(), which throws on other JSON
// types.
nlohmann::json parsed(const std::string& text)
{
    nlohmann::json json = base::parseJson(text);
    if (!json.is_object())
        throw CryptoError(CryptoError::Kind::unexpectedKeyList);
    return json;
}

} // namespace

Account::Account(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}
Account::Account(Account&&) noexcept = default;
Account& Account::operator=(Account&&) noexcept = default;
Account::~Account() = default;

Account Account::create()
{
    // The handle already holds an initialised but empty account, which the call below fills; if
    // that throws, impl wipes and frees it.
    auto impl = std::make_unique<Impl>();
    OlmAccount* account = impl->account.get();
    std::string random = randomBytes(olm_create_account_random_length(account));
    checked(olm_create_account(account, random.data(), random.size()), lastError(account));
    return Account(std::move(impl));
}

Account Account::fromPickle(const std::string& pickle)
{
    auto impl = std::make_unique<Impl>();
    OlmAccount* account = impl->account.get();
    std::string input = scratch(pickle);
    checked(olm_unpickle_account(account, detail::pickleKey.data(), detail::pickleKey.size(), input.data(),
                                 input.size()),
            lastError(account));
    return Account(std::move(impl));
}

std::string Account::pickle() const
{
    OlmAccount* account = d_->account.get();
    std::string out(olm_pickle_account_length(account), '\0');
    checked(olm_pickle_account(account, detail::pickleKey.data(), detail::pickleKey.size(), out.data(), out.size()),
            lastError(account));
    return out;
}

IdentityKeys Account::identityKeys() const
{
    OlmAccount* account = d_->account.get();
    std::string out(olm_account_identity_keys_length(account), '\0');
    // Trimming to the length libolm reports keeps unused trailing NUL bytes away from the JSON
    // parser.
    out.resize(checked(olm_account_identity_keys(account, out.data(), out.size()), lastError(account)));
    const nlohmann::json keys = parsed(out);
    return {keys.value("curve25519", ""), keys.value("ed25519", "")};
}

std::string Account::sign(const std::string& message) const
{
    OlmAccount* account = d_->account.get();
    // The 64 signature bytes take 86 characters in unpadded base64.
    std::string out(olm_account_signature_length(account), '\0');
    checked(olm_account_sign(account, message.data(), message.size(), out.data(), out.size()), lastError(account));
    return out;
}

std::size_t Account::maxOneTimeKeys() const { return olm_account_max_number_of_one_time_keys(d_->account.get()); }

// Adds to the keys already held. Beyond maxOneTimeKeys libolm discards the oldest ones, and a
// session can no longer be opened from a message that uses those.
void Account::generateOneTimeKeys(std::size_t count)
{
    OlmAccount* account = d_->account.get();
    std::string random = randomBytes(olm_account_generate_one_time_keys_random_length(account, count));
    checked(olm_account_generate_one_time_keys(account, count, random.data(), random.size()), lastError(account));
}

nlohmann::json Account::oneTimeKeys() const
{
    OlmAccount* account = d_->account.get();
    std::string out(olm_account_one_time_keys_length(account), '\0');
    out.resize(checked(olm_account_one_time_keys(account, out.data(), out.size()), lastError(account)));
    // libolm groups the keys by algorithm: {"curve25519": {"AAAAAQ": "key"}} yields the inner
    // object, and a missing member yields {}.
    return parsed(out).value("curve25519", nlohmann::json::object());
}

void Account::generateFallbackKey()
{
    OlmAccount* account = d_->account.get();
    std::string random = randomBytes(olm_account_generate_fallback_key_random_length(account));
    checked(olm_account_generate_fallback_key(account, random.data(), random.size()), lastError(account));
}

nlohmann::json Account::unpublishedFallbackKey() const
{
    OlmAccount* account = d_->account.get();
    std::string out(olm_account_unpublished_fallback_key_length(account), '\0');
    out.resize(checked(olm_account_unpublished_fallback_key(account, out.data(), out.size()), lastError(account)));
    return parsed(out).value("curve25519", nlohmann::json::object());
}

// Covers the one-time keys and the fallback key together. Call it only after the upload has
// succeeded, because oneTimeKeys and unpublishedFallbackKey do not list these keys again.
void Account::markKeysAsPublished() { olm_account_mark_keys_as_published(d_->account.get()); }

Session Account::outboundSession(const std::string& theirIdentityKey, const std::string& theirOneTimeKey) const
{
    auto impl = std::make_unique<Session::Impl>();
    OlmSession* session = impl->session.get();
    std::string random = randomBytes(olm_create_outbound_session_random_length(session));
    checked(olm_create_outbound_session(session, d_->account.get(), theirIdentityKey.data(), theirIdentityKey.size(),
                                        theirOneTimeKey.data(), theirOneTimeKey.size(), random.data(), random.size()),
            olm_session_last_error(session));
    return Session(std::move(impl));
}

// Throws when the message names a one-time key the account does not hold, or an identity key other
// than theirIdentityKey. This only sets up the session; the message itself must still be decrypted
// with it.
Session Account::inboundSession(const std::string& theirIdentityKey, const std::string& preKeyMessage)
{
    auto impl = std::make_unique<Session::Impl>();
    OlmSession* session = impl->session.get();
    std::string input = scratch(preKeyMessage);
    checked(olm_create_inbound_session_from(session, d_->account.get(), theirIdentityKey.data(),
                                            theirIdentityKey.size(), input.data(), input.size()),
            olm_session_last_error(session));
    return Session(std::move(impl));
}

// The session remembers which one-time key it was made with. Store a new pickle of the account
// afterwards, or the next load brings the key back.
void Account::removeOneTimeKeys(const Session& session)
{
    // A session made from the fallback key removes nothing; that is not a failure.
    olm_remove_one_time_keys(d_->account.get(), session.d_->session.get());
}

} // namespace matrix::crypto
