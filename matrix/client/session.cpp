/*
 * Establishes the identity that later requests and the encryption layer use. openWithToken or
 * openStored comes first and sets the API's access token, the user and the device; startEncryption
 * then passes these to the factory. Until it finishes, crypto() returns the plain hooks.
 */
#include "matrix/client/session.h"

#include "matrix/client/json_access.h"
#include "matrix/client_error.h"
#include "matrix/store/store.h"
#include "base/cancelled.h"

namespace matrix::detail {

// api_ refers to *http_, so http_ must stay declared before it: members are initialised in
// declaration order.
Session::Session(std::unique_ptr<HttpClient> http, Store& store, CryptoFactory encryption,
                 const base::Lifeline& lifeline)
    : http_(std::move(http)), api_(*http_), store_(store), encryption_(std::move(encryption)), lifeline_(lifeline)
{
}

QCoro::Task<QString> Session::openWithToken(QUrl homeserver, QString accessToken)
{
    const base::Lifeline::Witness alive = lifeline_.witness();
    Store::Session session;
    session.homeserver = homeserver.isEmpty() ? api_.homeserver() : homeserver;
    session.accessToken = accessToken;
    // whoami is already sent to this homeserver with this token, so both are set before the call.
    api_.setHomeserver(session.homeserver);
    api_.setAccessToken(session.accessToken);
    const nlohmann::json whoami = co_await api_.call("GET", "/account/whoami");
    if (!alive)
        throw base::Cancelled();
    const std::optional<QString> userId = stringAt(whoami, "user_id");
    if (!userId)
        throw ClientError(ClientError::Kind::badWhoamiAnswer);
    session.userId = *userId;
    // A missing device ID reads as empty and is compared as such below.
    session.deviceId = stringAt(whoami, "device_id").value_or(QString());
    // What is stored for another account or device is of no use to this session.
    std::optional<Store::Session> stored;
    // A StoreKeyError leaves `stored` empty, so the store is cleared as for another account.
    try {
        stored = store_.session();
    } catch (const StoreKeyError&) {
    }
    // The same user on a new device does not match either: the store is cleared and the old sync
    // position is not taken over.
    if (stored && stored->userId == session.userId && stored->deviceId == session.deviceId)
        session.nextBatch = stored->nextBatch;
    else
        store_.clear();
    // Saved after the clearing, which would otherwise remove it.
    store_.saveSession(session);
    userId_ = session.userId;
    deviceId_ = session.deviceId;
    co_return session.nextBatch;
}

QString Session::openStored()
{
    // A StoreKeyError is not caught here and reaches the caller.
    const std::optional<Store::Session> stored = store_.session();
    if (!stored)
        throw ClientError(ClientError::Kind::noStoredSession);
    // Without a stored address, the homeserver already set stays.
    if (!stored->homeserver.isEmpty())
        api_.setHomeserver(stored->homeserver);
    api_.setAccessToken(stored->accessToken);
    userId_ = stored->userId;
    deviceId_ = stored->deviceId;
    return stored->nextBatch;
}

QCoro::Task<void> Session::startEncryption(MemberLister members, RoomKeyListener roomKeyShared)
{
    if (!encryption_)
        co_return;
    const base::Lifeline::Witness alive = lifeline_.witness();
    // Called outside the co_await: GCC 12 destroys a braced temporary inside one twice.
    QCoro::Task<std::unique_ptr<CryptoHooks>> made =
        encryption_({api_, store_, userId_, deviceId_, std::move(members), std::move(roomKeyShared)});
    // Held locally until the witness is checked, as crypto_ may be gone. The assignment destroys
    // the previous hooks, so references from crypto() must not be kept across it.
    std::unique_ptr<CryptoHooks> hooks = co_await std::move(made);
    if (!alive)
        throw base::Cancelled();
    crypto_ = std::move(hooks);
}

QCoro::Task<void> Session::setDisplayName(const QString& displayName)
{
    const nlohmann::json body{{"displayname", displayName.toStdString()}};
    co_await api_.call("PUT", "/profile/" + segment(userId_) + "/displayname", body);
}

} // namespace matrix::detail
