#pragma once

// A secure store kept in one JSON file (owner-only), so that the headless bridge finds its store key
// again after a restart. Test support only: the program keeps its secrets in the OS keychain.

#include "common/errors.h"
#include "core/settings/secure_store.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace zelvo::test {

class FileSecureStore : public SecureStore {
public:
    explicit FileSecureStore(QString path) : path_(std::move(path)) {}

    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        const QJsonObject items = load_();
        if (!items.contains(key))
            co_return std::nullopt;
        co_return items.value(key).toString();
    }

    QCoro::Task<void> write(QString key, QString value) override
    {
        QJsonObject items = load_();
        items.insert(key, value);
        save_(items);
        co_return;
    }

    QCoro::Task<void> remove(QString key) override
    {
        QJsonObject items = load_();
        items.remove(key);
        save_(items);
        co_return;
    }

private:
    QJsonObject load_() const
    {
        QFile file(path_);
        if (!file.exists())
            return {};
        if (!file.open(QIODevice::ReadOnly))
            throw GeneralError(QStringLiteral("Lesen fehlgeschlagen: ") + path_);
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    void save_(const QJsonObject& items) const
    {
        QSaveFile file(path_);
        if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(items).toJson(QJsonDocument::Compact)) < 0
            || !file.commit())
            throw GeneralError(QStringLiteral("Schreiben fehlgeschlagen: ") + path_);
        QFile::setPermissions(path_, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

    QString path_;
};

} // namespace zelvo::test
