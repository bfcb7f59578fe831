#include "verification_fixture.h"

#include "matrix/crypto/canonical_json.h"

namespace matrix::test {

void listen(Verifier& verifier, const QString& partner, Heard& heard)
{
    verifier.setPartner(partner);
    QObject::connect(&verifier, &Verifier::requestArrived,
                     [&heard](const DeviceIdentity& device) { heard.requests.append(device); });
    QObject::connect(&verifier, &Verifier::shortAuthStringReady,
                     [&heard](const ShortAuthString& code) { heard.codes.append(code); });
    QObject::connect(&verifier, &Verifier::verified, [&heard](const QString& user) { heard.verified.append(user); });
    QObject::connect(&verifier, &Verifier::cancelled, [&heard](const QString& code, bool byPartner) {
        heard.cancelled.append(byPartner ? code + " by partner" : code);
    });
}

bool masterKeySignedBy(const Account& signer, const QString& user)
{
    const std::string owner = user.toStdString();
    const std::string ai = signer.userId.toStdString();
    const json query{{"device_keys", {{owner, json::array()}, {ai, json::array()}}}};
    const json answer =
        EncryptedChatTest::server().request("POST", "/_matrix/client/v3/keys/query", query, signer.token).body;
    const json& userSigning = answer["user_signing_keys"][ai]["keys"];
    if (userSigning.size() != 1)
        return false;
    const std::string key = userSigning.begin().value();
    return crypto::hasValidSignature(answer["master_keys"][owner], ai, key, key);
}

bool noVerificationEventIn(const Device& device)
{
    for (const Event& event : device.timeline)
        if (event.type.startsWith("m.key.verification.")
            || event.content.value("msgtype", "") == "m.key.verification.request")
            return false;
    return true;
}

} // namespace matrix::test
