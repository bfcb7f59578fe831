#pragma once

#include "matrix/client/api.h"
#include "matrix/client/crypto_hooks.h"
#include "base/lifeline.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <memory>

namespace matrix {
class Store;
}

namespace matrix::detail {

// Who the client is, at which homeserver, and the encryption that runs for it: the HTTP client and the
// API over it, the session's user and device, the store that keeps the session, and the encryption
// layer's hooks — those of a client without encryption until startEncryption has made the factory's.
// A set-up that outlives the client's lifeline throws base::Cancelled.
class Session {
public:
    Session(std::unique_ptr<HttpClient> http, Store& store, CryptoFactory encryption, const base::Lifeline& lifeline);

    void setHomeserver(const QUrl& homeserver) { api_.setHomeserver(homeserver); }
    // Asks the homeserver who owns the token (whoami) and stores the session; what the store held for
    // another account or device is cleared first. An empty `homeserver` keeps the one set. Returns the
    // sync position to go on from.
    QCoro::Task<QString> openWithToken(QUrl homeserver, QString accessToken);
    // The session the store keeps, without a request. Returns its sync position.
    QString openStored();
    // Makes the encryption layer for the opened session; without a factory the plain hooks stay.
    QCoro::Task<void> startEncryption(MemberLister members, RoomKeyListener roomKeyShared);
    // Ends every request under way; whoever awaits one sees base::Cancelled.
    void abortRequests() { http_->abortAll(); }
    QCoro::Task<void> setDisplayName(const QString& displayName);

    Api& api() { return api_; }
    Store& store() { return store_; }
    CryptoHooks& crypto() { return *crypto_; }
    const CryptoHooks& crypto() const { return *crypto_; }
    const QString& userId() const { return userId_; }
    const QString& deviceId() const { return deviceId_; }

private:
    std::unique_ptr<HttpClient> http_;
    Api api_;
    Store& store_;
    CryptoFactory encryption_;
    const base::Lifeline& lifeline_;
    std::unique_ptr<CryptoHooks> crypto_ = std::make_unique<CryptoHooks>();
    QString userId_;
    QString deviceId_;
};

} // namespace matrix::detail
