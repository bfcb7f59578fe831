#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

namespace zelvo {
class SecureStore;
}

namespace zelvo::detail {

inline const QString storeKeyItem = QStringLiteral("zelvo_bridge_store_key");
inline constexpr qsizetype storeKeyBytes = 32;

struct StoreKey {
    QByteArray bytes;
    // True when no usable key was kept: whatever the store file holds was sealed with another key.
    bool created = false;
};

// The key that seals the Matrix store's secrets, kept base64-encoded in the secure store. A missing
// or malformed item is replaced by 32 new random bytes, written before they are used. A failing
// read or write is thrown: a key that cannot be read must never be silently replaced.
QCoro::Task<StoreKey> loadOrCreateStoreKey(SecureStore& secureStore);

} // namespace zelvo::detail
