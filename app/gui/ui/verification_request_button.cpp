/*
 * Keeps a button's enabled state in step with the bridge and its owner verification, and sends the
 * verification request on a click. Status signals and the end of a request lead to the same
 * re-evaluation, which a flag suspends while a request is out.
 */
#include "gui/ui/verification_request_button.h"

#include "common/errors.h"
#include "core/bridge/bridge_service.h"
#include "gui/ui/ui_kit.h"

namespace zelvo {

VerificationRequestButton::VerificationRequestButton(BridgeService& bridge, const QString& objectName,
                                                     QWidget* parent)
    : QPushButton(QStringLiteral("Mit deinem Konto verifizieren"), parent), bridge_(bridge)
{
    ui::dressButton(this, ui::ButtonKind::outlined, objectName);
    connect(this, &QPushButton::clicked, this, [this] { request_(); });
    follow_();
    connect(&bridge, &BridgeService::statusChanged, this, &VerificationRequestButton::follow_);
    connect(&bridge.ownerVerification(), &OwnerVerification::changed, this, &VerificationRequestButton::follow_);
}

void VerificationRequestButton::follow_()
{
    if (requesting_)
        return; // busy until its request is out
    const OwnerVerification& verification = bridge_.ownerVerification();
    ui::enable(this, verification.attached() && !verification.state().running());
}

QCoro::Task<void> VerificationRequestButton::request_()
{
    if (requesting_)
        co_return;
    // Taken before the await because the button can be destroyed while the coroutine is suspended;
    // after resuming, no member may be touched until it is checked.
    const base::Lifeline::Witness alive = lifeline_.witness();
    requesting_ = true;
    ui::setBusy(this, true);
    // Kept rather than reported at once, so that the busy state ends before failed() goes out.
    std::exception_ptr failure;
    try {
        co_await bridge_.ownerVerification().request();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    requesting_ = false;
    ui::setBusy(this, false);
    follow_();
    if (failure)
        Q_EMIT failed(QStringLiteral("Verifizierung fehlgeschlagen: ") + errorText(failure));
}

} // namespace zelvo
