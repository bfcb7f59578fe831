/*
 * Encrypts and authenticates single values with OpenSSL's AES-256-GCM. A sealed value is one
 * version byte, the 12-byte nonce, the ciphertext and the 16-byte tag, so it carries all that open
 * needs except the key and the associated data. Both must be the same in seal and open. Failures
 * surface as exceptions, never as partial output.
 */
#include "matrix/store/secret_box.h"

#include "matrix/store/store_error.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace matrix {
namespace {

// First byte of each sealed value; open refuses any other, so changing it makes values already
// stored unreadable.
constexpr char formatVersion = 1;
// This is OpenSSL's default nonce length for GCM, which is why no call sets it; another size would
// need one.
constexpr int nonceSize = 12;
constexpr int tagSize = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext newContext()
{
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context)
        throw StoreError(StoreError::Kind::cipherUnavailable);
    return context;
}

QByteArray randomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    // The buffer starts uninitialized, so it must not be returned unless RAND_bytes reports
    // success.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), count) != 1)
        throw StoreError(StoreError::Kind::noRandomBytes);
    return bytes;
}

const unsigned char* bytes(const QByteArray& data) { return reinterpret_cast<const unsigned char*>(data.constData()); }

} // namespace

SecretBox::SecretBox(QByteArray key) : key_(std::move(key))
{
    // OpenSSL gets the key as a bare pointer and reads 32 bytes from it, so a shorter one would be
    // overrun.
    if (key_.size() != keySize)
        throw std::invalid_argument("store key must have 32 bytes");
}

QByteArray SecretBox::generateKey() { return randomBytes(keySize); }

QByteArray SecretBox::seal(const QByteArray& plain, const QByteArray& associated) const
{
    // GCM loses its protection if a nonce repeats under one key, so each call draws a new one.
    const QByteArray nonce = randomBytes(nonceSize);
    CipherContext context = newContext();
    QByteArray out(1 + nonceSize + plain.size() + tagSize, Qt::Uninitialized);
    out[0] = formatVersion;
    out.replace(1, nonceSize, nonce);
    auto* cipher = reinterpret_cast<unsigned char*>(out.data()) + 1 + nonceSize;
    int length = 0;
    // The order is fixed: associated data first, with no output buffer, then the plaintext, and
    // the tag only after the final call.
    bool ok = EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, bytes(key_), bytes(nonce)) == 1
        && EVP_EncryptUpdate(context.get(), nullptr, &length, bytes(associated), int(associated.size())) == 1
        && EVP_EncryptUpdate(context.get(), cipher, &length, bytes(plain), int(plain.size())) == 1
        && EVP_EncryptFinal_ex(context.get(), cipher + length, &length) == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, tagSize, cipher + plain.size()) == 1;
    if (!ok)
        throw StoreError(StoreError::Kind::sealFailed);
    return out;
}

QByteArray SecretBox::open(const QByteArray& sealed, const QByteArray& associated) const
{
    // The size check comes first, so the version byte exists and cipherSize cannot go negative. An
    // empty plaintext seals to 29 bytes, the least accepted; 129 bytes hold 100 of plaintext.
    if (sealed.size() < 1 + nonceSize + tagSize || sealed[0] != formatVersion)
        throw StoreKeyError(StoreError::Kind::unreadableValue);
    const qsizetype cipherSize = sealed.size() - 1 - nonceSize - tagSize;
    const auto* nonce = bytes(sealed) + 1;
    const auto* cipher = nonce + nonceSize;
    QByteArray tag = sealed.right(tagSize);
    QByteArray plain(cipherSize, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    CipherContext context = newContext();
    int length = 0;
    // The final call compares the tag, which must be set before it. Until then the decrypted bytes
    // are unverified, so plain is returned only if every step succeeded. Altered data or different
    // associated data also ends as wrongKey.
    const bool ok = EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, bytes(key_), nonce) == 1
        && EVP_DecryptUpdate(context.get(), nullptr, &length, bytes(associated), int(associated.size())) == 1
        && EVP_DecryptUpdate(context.get(), out, &length, cipher, int(cipherSize)) == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, tagSize, tag.data()) == 1
        && EVP_DecryptFinal_ex(context.get(), out + length, &length) == 1;
    if (!ok)
        throw StoreKeyError(StoreError::Kind::wrongKey);
    return plain;
}

} // namespace matrix
