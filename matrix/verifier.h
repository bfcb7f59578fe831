#pragma once

#include "matrix/device_identity.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <array>

namespace matrix {

// One emoji of a short authentication string and the words shown beside it.
struct VerificationEmoji {
    QString symbol;      // UTF-8 as clients draw it, variation selector included
    QString description; // English, as the Matrix table names it
    QString germanName;

    bool operator==(const VerificationEmoji&) const = default;
};

// The short authentication string both screens show; the users compare either form.
struct ShortAuthString {
    QList<VerificationEmoji> emoji; // seven; none when the other side shows numbers only
    std::array<int, 3> decimals{};  // each from 1000 to 9191

    bool operator==(const ShortAuthString&) const = default;
};

// Interactive verification (SAS: seven emoji or three numbers compared on both screens) with one
// partner user, as the Matrix key verification framework runs it, over to-device messages or in a
// room. Only the partner's messages are taken, only from a device whose keys are known, one
// verification at a time; everything else is dropped, or ends the running verification with a
// cancellation. A match, both sides' MACs checked, signs the partner's master key with this account's
// user-signing key and records the partner as verified. The implementation belongs to the encryption
// layer: Client::verifier() hands it out while encryption runs.
class Verifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The one user verifications are taken from and asked of. Until it is set, every request is dropped.
    virtual void setPartner(const QString& userId) = 0;
    virtual IdentityTrust identityTrust(const QString& userId) const = 0;

    // Takes up the request that arrived (requestArrived): the exchange of keys begins.
    virtual void accept() = 0;
    // The user found the strings on both screens the same, or not (which cancels: m.mismatched_sas).
    virtual void confirmMatch() = 0;
    virtual void reportMismatch() = 0;
    // Ends the running verification (m.user); nothing happens when none runs.
    virtual void cancel() = 0;
    // Asks the partner for a verification in `roomId`, a room shared with them (`fallbackBody` is what
    // clients that do not know verification show), or over to-device messages with each of the
    // partner's devices. A running verification is cancelled first. Throws when the request could not
    // be sent (a matrix::Error), or without a partner (std::logic_error).
    virtual QCoro::Task<void> requestInRoom(QString roomId, QString fallbackBody) = 0;
    virtual QCoro::Task<void> requestToDevice() = 0;

Q_SIGNALS:
    // A device of the partner asks for a verification: answer with accept() or cancel().
    void requestArrived(const matrix::DeviceIdentity& device);
    // Keys are exchanged: the string to compare. Answer with confirmMatch() or reportMismatch().
    void shortAuthStringReady(const matrix::ShortAuthString& code);
    // Both sides confirmed and the MACs checked: `userId` is recorded as verified.
    void verified(const QString& userId);
    // The verification ended without a match: `code` is the cancel code (m.user, m.timeout, …) sent or
    // received; `byPartner` tells which side ended it.
    void cancelled(const QString& code, bool byPartner);
};

} // namespace matrix
