#pragma once

#include "chat_fixture.h"

#include "matrix/verifier.h"

namespace matrix::test {

// What one side's verifier told, in order.
struct Heard {
    QList<DeviceIdentity> requests;
    QList<ShortAuthString> codes;
    QStringList verified;
    QStringList cancelled; // "<code>", or "<code> by partner"
};

// Makes `partner` the verifier's partner and records what it tells into `heard`.
void listen(Verifier& verifier, const QString& partner, Heard& heard);

// Whether `signer`'s keys/query shows `user`'s master key with a valid signature of `signer`'s
// user-signing key: `signer` verified `user`.
bool masterKeySignedBy(const Account& signer, const QString& user);

// Whether no event of the key verification framework reached the device's timeline.
bool noVerificationEventIn(const Device& device);

} // namespace matrix::test
