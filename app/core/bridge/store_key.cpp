/*
 * Reads the kept store key, or generates and saves a new one, and reports through `created` which
 * of the two happened.
 */
#include "core/bridge/store_key.h"

#include "core/settings/secure_store.h"

#include "matrix/store/store.h"

namespace zelvo::detail {

QCoro::Task<StoreKey> loadOrCreateStoreKey(SecureStore& secureStore)
{
    const std::optional<QString> kept = co_await secureStore.read(storeKeyItem);
    if (kept) {
        const auto decoded = QByteArray::fromBase64Encoding(kept->toLatin1(),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        // Valid base64 of the wrong length, say 16 bytes, also falls through to a new key.
        if (decoded && decoded.decoded.size() == storeKeyBytes)
            co_return StoreKey{decoded.decoded, false};
    }

    const QByteArray bytes = matrix::Store::generateKey();
    // If this throws, no key is returned.
    co_await secureStore.write(storeKeyItem, QString::fromLatin1(bytes.toBase64()));
    co_return StoreKey{bytes, true};
}

} // namespace zelvo::detail
