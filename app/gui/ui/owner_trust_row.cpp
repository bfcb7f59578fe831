/*
 * Shows an icon and a sentence for the owner's verification state, with a request button beneath
 * while it is unverified. follow_ does all the updating: it runs once at construction and then on
 * each status or verification signal, reading everything afresh from the bridge, so the row keeps
 * no state of its own. It decides both what the row says and whether the row is visible at all.
 */
#include "gui/ui/owner_trust_row.h"

#include "core/bridge/bridge_service.h"
#include "gui/ui/theme.h"
#include "gui/ui/ui_icons.h"
#include "gui/ui/verification_request_button.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace zelvo {

OwnerTrustRow::OwnerTrustRow(BridgeService& bridge, QWidget* parent)
    : QWidget(parent),
      bridge_(bridge),
      icon_(new QLabel),
      text_(new QLabel),
      request_(new VerificationRequestButton(bridge, QStringLiteral("verifyOwnerButton")))
{
    setObjectName(QStringLiteral("ownerTrust"));
    text_->setObjectName(QStringLiteral("ownerTrustText"));
    text_->setWordWrap(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(icon_, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(8);
    column->addWidget(text_);
    column->addWidget(request_, 0, Qt::AlignLeft);
    row->addLayout(column, 1);
    // The row has no place for errors, so a failed request is passed on through its own notice
    // signal.
    connect(request_, &VerificationRequestButton::failed, this, &OwnerTrustRow::notice);

    // Sets the first state by hand, since the signals below report only later changes.
    follow_();
    connect(&bridge, &BridgeService::statusChanged, this, &OwnerTrustRow::follow_);
    connect(&bridge.ownerVerification(), &OwnerVerification::changed, this, &OwnerTrustRow::follow_);
}

void OwnerTrustRow::follow_()
{
    const OwnerVerification& verification = bridge_.ownerVerification();
    const bool verified = verification.ownerTrust() == matrix::IdentityTrust::verified;
    icon_->setPixmap(verified ? icons::check(theme::stateColor(BridgeState::running)) : icons::info(theme::primary));
    text_->setText(verified ? QStringLiteral("Dein Konto ist verifiziert.")
                            : QStringLiteral("Dein Konto ist nicht verifiziert. Vergleiche einmal die Emojis mit deiner "
                                             "Matrix-App — dann kann sich niemand als du ausgeben."));
    request_->setVisible(!verified);
    // Both conditions are needed: an attached verification with a changed identity still hides the
    // row.
    const bool wanted = verification.attached() && !bridge_.ownerIdentityChanged();
    // Shown without a parent, it would become a window of its own; within one it shows with it.
    if (!wanted)
        hide();
    else if (parentWidget())
        show();
}

} // namespace zelvo
