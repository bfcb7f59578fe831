#include "crypto_peer.h"

namespace matrix::testkit {

CryptoPeer::CryptoPeer(const QString& dir, const QString& userId, const QString& deviceId)
    : store(std::make_unique<Store>(dir + "/" + deviceId + ".db", storeName, key)),
      device(crypto::Account::create(), userId, deviceId), olm(device, *store), roomKeys(*store, device),
      outbound(device, *store, roomKeys)
{
}

std::string CryptoPeer::claimOneTimeKey()
{
    device.generateKeys(0, false);
    const nlohmann::json keys = device.account().oneTimeKeys();
    device.account().markKeysAsPublished();
    return keys.begin().value();
}

nlohmann::json CryptoPeer::sendTo(CryptoPeer& to, const std::string& type, const nlohmann::json& content)
{
    const std::string theirCurve = to.device.keys().curve25519;
    std::optional<crypto::Session> session = olm.sessionWith(theirCurve);
    if (!session)
        session = device.account().outboundSession(theirCurve, to.claimOneTimeKey());
    return {{"type", "m.room.encrypted"},
            {"sender", device.userId().toStdString()},
            {"content", olm.encryptFor(*session, to.published(), type, content)}};
}

} // namespace matrix::testkit
