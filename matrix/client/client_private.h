#pragma once

#include "matrix/client.h"
#include "matrix/client/api.h"
#include "matrix/client/backoff.h"
#include "matrix/client/crypto_hooks.h"
#include "matrix/client/room_list.h"
#include "matrix/client/sleeper.h"

#include <QMap>
#include <QSet>

namespace matrix {

// The client's state, shared by the source files that implement its parts.
struct Client::Private {
    Private(Client* owner, Options options);

    // client.cpp
    void loadFromStore();
    // Stops the sync loop and every request; no signal is emitted after this.
    void halt();

    // client_sync.cpp
    QCoro::Task<void> syncLoop();
    void processSync(const nlohmann::json& response);

    // client_rooms.cpp
    nlohmann::json direct() const;
    QCoro::Task<void> storeDirect(nlohmann::json direct);
    QCoro::Task<void> addDirectRoom(QString userId, QString roomId);

    Client* q;
    Store* store;
    std::unique_ptr<HttpClient> http;
    detail::Api api;
    std::unique_ptr<detail::CryptoHooks> crypto = std::make_unique<detail::CryptoHooks>();
    detail::CryptoFactory cryptoFactory;

    QString userId;
    QString deviceId;
    QString nextBatch;
    detail::RoomList rooms;
    QMap<QString, nlohmann::json> accountData;
    QSet<QString> createdHere;
    QStringList readers;

    bool disposed = false;
    bool syncStarted = false;
    QCoro::Task<void> loop;
    detail::Sleeper sleeper;
    detail::Backoff syncBackoff{std::chrono::seconds(1), std::chrono::seconds(30)};

    QString txnPrefix;
    quint64 txnCounter = 0;
};

} // namespace matrix
