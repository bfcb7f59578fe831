#pragma once

#include <QByteArray>

namespace matrix {

// Seals values with AES-256-GCM under a 32-byte key, a fresh random nonce per value. The associated
// data binds a value to its place, so a sealed value moved to another row does not open there.
class SecretBox {
public:
    static constexpr int keySize = 32;

    // Throws std::invalid_argument unless the key has 32 bytes.
    explicit SecretBox(QByteArray key);

    static QByteArray generateKey();

    QByteArray seal(const QByteArray& plain, const QByteArray& associated) const;
    // Throws StoreKeyError when the value does not open with this key and associated data.
    QByteArray open(const QByteArray& sealed, const QByteArray& associated) const;

private:
    QByteArray key_;
};

} // namespace matrix
