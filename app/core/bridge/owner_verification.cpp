/*
 * Turns the signals of the attached verifier into one VerificationState and passes the user's
 * decisions back to the verifier. attach() connects the signals and detach() cuts them; in
 * between, each change goes through set_, which tells listeners. The decisions act only in the
 * phases they fit, so a late or repeated click does nothing.
 */
#include "core/bridge/owner_verification.h"

#include "common/errors.h"

namespace zelvo {

using Phase = VerificationState::Phase;

// A request() still waiting for its send learns from this that its object is gone.
OwnerVerification::~OwnerVerification() { lifeline_.end(); }

void OwnerVerification::attach(matrix::Verifier& verifier, QString owner,
                               std::function<std::optional<QString>()> ownerChat)
{
    // Attaching again first drops the old connections and ends a verification still running as
    // stopped.
    detach();
    verifier_ = &verifier;
    owner_ = std::move(owner);
    ownerChat_ = std::move(ownerChat);
    verifier.setPartner(owner_);
    connections_ = {
        connect(&verifier, &matrix::Verifier::requestArrived, this,
                [this](const matrix::DeviceIdentity& device) {
                    // The verifier took it from one of the owner's known devices; the emoji decide.
                    set_({Phase::waiting, true, std::nullopt, {}, false, device});
                    // Called after the state is set: a signal raised from within accept() then
                    // overwrites `waiting`, not the other way round.
                    verifier_->accept();
                }),
        connect(&verifier, &matrix::Verifier::shortAuthStringReady, this,
                [this](const matrix::ShortAuthString& code) {
                    set_({Phase::comparing, state_.ownerAsked, code, {}, false, state_.device});
                }),
        connect(&verifier, &matrix::Verifier::verified, this,
                [this](const QString& userId) {
                    if (userId == owner_)
                        set_({Phase::done, state_.ownerAsked, std::nullopt, {}, false, state_.device});
                }),
        connect(&verifier, &matrix::Verifier::cancelled, this,
                [this](const QString& code, bool byPartner) {
                    set_({Phase::cancelled, state_.ownerAsked, std::nullopt, code, byPartner, state_.device});
                }),
    };
}

void OwnerVerification::detach()
{
    for (const QMetaObject::Connection& connection : std::as_const(connections_))
        disconnect(connection);
    // The signals are cut before the state changes below, so the old verifier cannot overwrite the
    // stopped state. A finished or cancelled state stays as it was.
    connections_.clear();
    verifier_ = nullptr;
    ownerChat_ = nullptr;
    if (state_.running())
        set_({Phase::cancelled, state_.ownerAsked, std::nullopt, stoppedCode, false, state_.device});
}

matrix::IdentityTrust OwnerVerification::ownerTrust() const
{
    return verifier_ ? verifier_->identityTrust(owner_) : matrix::IdentityTrust::none;
}

void OwnerVerification::confirmMatch()
{
    if (!verifier_ || state_.phase != Phase::comparing)
        return;
    // Copied whole, so the emoji code stays in the state while the other side has yet to confirm.
    VerificationState next = state_;
    next.phase = Phase::confirmed;
    set_(std::move(next));
    verifier_->confirmMatch();
}

void OwnerVerification::reportMismatch()
{
    if (verifier_ && state_.phase == Phase::comparing)
        verifier_->reportMismatch(); // the verifier tells of the cancellation it sends
}

void OwnerVerification::cancel()
{
    if (verifier_ && state_.running())
        verifier_->cancel();
}

QCoro::Task<void> OwnerVerification::request()
{
    const std::optional<QString> roomId = ownerChat_ ? ownerChat_() : std::nullopt;
    if (!verifier_)
        throw Error(QStringLiteral("Die Brücke läuft nicht mit Verschlüsselung — starte sie zuerst."));
    if (!roomId)
        throw Error(QStringLiteral("Der Chat mit deinem Konto ist noch nicht eingerichtet — versuche es gleich noch einmal."));
    QPointer<matrix::Verifier> verifier = verifier_;
    // While the request is being sent, this object may be destroyed, detached or attached to
    // another verifier. `alive` is therefore tested before any member is read. A verification that
    // started meanwhile, say from the owner's device, keeps its state.
    const base::Lifeline::Witness alive = lifeline_.witness();
    // Shown by clients that cannot verify, in place of the request.
    co_await verifier->requestInRoom(*roomId, QStringLiteral("Die AI möchte sich mit deinem Konto verifizieren."));
    if (alive && verifier_ == verifier && !state_.running())
        set_({Phase::waiting, false, std::nullopt, {}, false, {}});
}

void OwnerVerification::set_(VerificationState state)
{
    if (state == state_)
        return;
    // Stored before the signal, so a slot that calls state() sees the value it was sent.
    state_ = std::move(state);
    Q_EMIT changed(state_);
}

} // namespace zelvo
