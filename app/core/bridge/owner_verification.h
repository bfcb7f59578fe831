#pragma once

#include "matrix/device_identity.h"
#include "matrix/verifier.h"

#include "base/lifeline.h"

#include <QCoroTask>
#include <QList>
#include <QMetaObject>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

namespace zelvo {

// Where the owner's emoji verification stands, for the window and the headless driver.
struct VerificationState {
    enum class Phase {
        none,      // no verification since the bridge started, or the last one was put aside
        waiting,   // asked or accepted: waiting for the other side to exchange keys
        comparing, // `code` is on both screens: confirm or report a mismatch
        confirmed, // confirmed here: waiting for the other side's confirmation
        done,      // both confirmed, the owner is verified
        cancelled, // ended without a match: `cancelCode` (m.timeout, m.mismatched_sas, m.user, …)
    };

    Phase phase = Phase::none;
    // The owner's device asked (the window comes up by itself), rather than the AI account.
    bool ownerAsked = false;
    std::optional<matrix::ShortAuthString> code; // comparing and confirmed
    QString cancelCode;                          // cancelled
    bool cancelledByOwner = false;               // cancelled by the owner's side rather than here
    // The owner's device that asked; to be named, since only on that device may the emoji be compared.
    matrix::DeviceIdentity device;

    bool running() const { return phase == Phase::waiting || phase == Phase::comparing || phase == Phase::confirmed; }
    bool operator==(const VerificationState&) const = default;
};

// The owner's emoji verification, across runs: while a run with encryption is attached, the owner is
// the only partner its verifier takes; a request from one of the owner's devices is taken up at once
// (the verifier has already checked the device), and the program follows and answers it here. Nothing
// of a verification reaches the backend or the chat's history: the verifier takes those events apart
// from the timeline.
class OwnerVerification : public QObject {
    Q_OBJECT
public:
    // Cancel codes that say why a verification ended.
    static inline const QString timeoutCode = QStringLiteral("m.timeout");
    static inline const QString mismatchCode = QStringLiteral("m.mismatched_sas");
    static inline const QString keyMismatchCode = QStringLiteral("m.key_mismatch");
    static inline const QString userCode = QStringLiteral("m.user");
    // Set here when the run ended while a verification ran: nobody could have finished it.
    static inline const QString stoppedCode = QStringLiteral("zelvo.stopped");

    using QObject::QObject;
    ~OwnerVerification() override;

    // Follows `verifier` with `owner` as its partner until detach(). `ownerChat` finds the owner's
    // direct chat for a request from this side.
    void attach(matrix::Verifier& verifier, QString owner, std::function<std::optional<QString>()> ownerChat);
    // The run ends: a verification under way ends as cancelled (stoppedCode).
    void detach();

    const VerificationState& state() const { return state_; }
    // Whether a run with encryption is attached: only then can a verification be asked for.
    bool attached() const { return verifier_ != nullptr; }
    // How the attached run trusts the owner's identity; none while no run is attached.
    matrix::IdentityTrust ownerTrust() const;

    void confirmMatch();
    void reportMismatch();
    void cancel();
    // Asks the owner for a verification in their chat; the owner's clients show it there. Throws an
    // Error whose text is for the user while no run with encryption is attached or the chat is not in
    // place yet, and the failure to send the request.
    QCoro::Task<void> request();

Q_SIGNALS:
    // After each change of state(), on the same turn of the event loop.
    void changed(const zelvo::VerificationState& state);

private:
    void set_(VerificationState state);

    QPointer<matrix::Verifier> verifier_;
    QString owner_;
    std::function<std::optional<QString>()> ownerChat_;
    QList<QMetaObject::Connection> connections_;
    VerificationState state_;
    base::Lifeline lifeline_;
};

} // namespace zelvo

Q_DECLARE_METATYPE(zelvo::VerificationState)
