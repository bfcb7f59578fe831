#pragma once

#include "common/errors.h"
#include "core/settings/secure_store.h"

#include <QMap>
#include <QSet>
#include <QStringList>

namespace zelvo::test {

// In-memory secure store that records every operation and can be told to fail on chosen keys.
class MemorySecureStore : public SecureStore {
public:
    QMap<QString, QString> items;
    QStringList operations;     // "read key", "write key", "remove key", in call order
    QSet<QString> failingReads;  // read throws for these keys
    QSet<QString> failingWrites; // write and remove throw for these keys

    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        operations << QStringLiteral("read ") + key;
        if (failingReads.contains(key))
            throw GeneralError(QStringLiteral("Lesen fehlgeschlagen: ") + key);
        auto it = items.constFind(key);
        if (it == items.cend())
            co_return std::nullopt;
        co_return *it;
    }

    QCoro::Task<void> write(QString key, QString value) override
    {
        operations << QStringLiteral("write ") + key;
        if (failingWrites.contains(key))
            throw GeneralError(QStringLiteral("Schreiben fehlgeschlagen: ") + key);
        items.insert(key, value);
        co_return;
    }

    QCoro::Task<void> remove(QString key) override
    {
        operations << QStringLiteral("remove ") + key;
        if (failingWrites.contains(key))
            throw GeneralError(QStringLiteral("Löschen fehlgeschlagen: ") + key);
        items.remove(key);
        co_return;
    }
};

} // namespace zelvo::test
