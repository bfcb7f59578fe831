/*
 * Warns that the owner's served master key is not the pinned one and leads the user to the action
 * that fits. follow_ is the one place that reads the bridge: it runs at construction and on each
 * status or verification signal, condenses the answer into a Shown value and refills the labels
 * only when that value differs from shown_. confirm_ hands the bridge the key kept in shown_, then
 * runs follow_ again so that the screen matches the outcome. The red refusal line is shared by
 * rejected confirmations and failed verification requests.
 */
#include "gui/ui/identity_change_notice.h"

#include "core/bridge/bridge_service.h"
#include "core/platform/platform_texts.h"
#include "gui/ui/key_fingerprint.h"
#include "gui/ui/ui_kit.h"
#include "gui/ui/verification_request_button.h"

#include <QFontDatabase>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace zelvo {
namespace {

// Keys come from the homeserver: shown as plain text only, never read as markup.
QLabel* keyLabel(const QString& objectName)
{
    auto* label = new QLabel;
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    return label;
}

QLabel* rowTitle(const QString& text)
{
    auto* label = new QLabel(text);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

} // namespace

IdentityChangeNotice::IdentityChangeNotice(BridgeService& bridge, QWidget* parent)
    : QFrame(parent),
      bridge_(bridge),
      text_(ui::caption(QString())),
      pinned_(keyLabel(QStringLiteral("pinnedMasterKey"))),
      served_(keyLabel(QStringLiteral("servedMasterKey"))),
      compareHint_(ui::caption(QStringLiteral("Vergleiche den Schlüssel unter %1 mit dem, den deine Matrix-App "
                                              "für dein Konto anzeigt, bevor du bestätigst.")
                                   .arg(quoted(QStringLiteral("Jetzt"))))),
      refusal_(ui::caption(QString())),
      trust_(ui::button(QStringLiteral("Neue Identität bestätigen"), ui::ButtonKind::outlined,
                        QStringLiteral("trustIdentityButton"))),
      verify_(new VerificationRequestButton(bridge, QStringLiteral("identityVerifyButton")))
{
    setObjectName(QStringLiteral("identityChangeNotice"));
    text_->setObjectName(QStringLiteral("identityChangeText"));
    refusal_->setObjectName(QStringLiteral("identityRefusal"));
    refusal_->setStyleSheet(QStringLiteral("color: #C62828;"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(text_);
    auto* keys = new QGridLayout;
    keys->setHorizontalSpacing(12);
    keys->addWidget(rowTitle(QStringLiteral("Bisher:")), 0, 0);
    keys->addWidget(pinned_, 0, 1);
    keys->addWidget(rowTitle(QStringLiteral("Jetzt:")), 1, 0);
    keys->addWidget(served_, 1, 1);
    // The key column takes the spare width, so the titles stay as narrow as their text.
    keys->setColumnStretch(1, 1);
    column->addLayout(keys);
    column->addWidget(compareHint_);
    column->addWidget(refusal_);
    column->addWidget(trust_, 0, Qt::AlignLeft);
    column->addWidget(verify_, 0, Qt::AlignLeft);
    connect(trust_, &QPushButton::clicked, this, &IdentityChangeNotice::confirm_);
    // The message stays until follow_ finds a different state and hides it.
    connect(verify_, &VerificationRequestButton::failed, this, [this](const QString& text) {
        refusal_->setText(text);
        refusal_->show();
    });

    // Fills the notice once by hand, since the signals connected below report only later changes.
    follow_();
    connect(&bridge_, &BridgeService::statusChanged, this, &IdentityChangeNotice::follow_);
    connect(&bridge_.ownerVerification(), &OwnerVerification::changed, this, &IdentityChangeNotice::follow_);
}

void IdentityChangeNotice::follow_()
{
    const std::optional<matrix::IdentityChange> change = bridge_.ownerIdentityChange();
    setVisible(change.has_value());
    const std::optional<Shown> shown = change ? std::optional(Shown{
                                                    *change, bridge_.ownerVerification().ownerTrust() ==
                                                                 matrix::IdentityTrust::verified})
                                              : std::nullopt;
    // A status signal often concerns something else. Returning here leaves the labels alone and
    // keeps a refusal message readable until the identity state itself changes.
    if (shown == shown_)
        return;
    shown_ = shown;
    // A refusal speaks about the state it was given for, so it goes when that state does.
    refusal_->hide();
    if (!shown)
        return;
    const bool served = change->servedMaster.has_value();
    // A missing key is tested first: without a served master the text says so even when the owner
    // was verified.
    text_->setText(!served            ? BridgeService::identityMissingText
                   : shown->verified ? BridgeService::verifiedIdentityChangedText
                                     : BridgeService::identityChangedText);
    pinned_->setText(keyFingerprint(change->pinnedMaster));
    served_->setText(served ? keyFingerprint(*change->servedMaster) : QStringLiteral("keine"));
    // The three controls follow from two facts. No served key hides them all, a served key with an
    // unverified owner shows the hint and the trust button, and a served key with a verified owner
    // shows only the verification request.
    compareHint_->setVisible(served && !shown->verified);
    trust_->setVisible(served && !shown->verified);
    verify_->setVisible(served && shown->verified);
}

// Trusts the key on the screen, never whatever the server serves by the time of the click.
void IdentityChangeNotice::confirm_()
{
    // shown_ is a copy from the last follow_, so this is the key the user compared. Without a
    // change or a served key it is empty, and the click merely refreshes the notice.
    const std::optional<QString> key = shown_ ? shown_->change.servedMaster : std::nullopt;
    if (!key || bridge_.trustNewOwnerIdentity(*key)) {
        follow_();
        return;
    }
    // Must come before the refusal is written: follow_ hides the refusal line whenever the state
    // changed, which would swallow a message set earlier.
    follow_();
    if (!shown_)
        return; // settled meanwhile: the pinned key is served again
    // shown_ is fresh by now, so its servedMaster tells whether another key or none at all
    // replaced the one that was refused.
    refusal_->setText(shown_->change.servedMaster
                          ? QStringLiteral("Nicht bestätigt: Der Server liefert inzwischen einen anderen Schlüssel. "
                                           "Vergleiche ihn noch einmal.")
                          : QStringLiteral("Nicht bestätigt: Der Server liefert inzwischen keine Identität mehr."));
    refusal_->show();
}

} // namespace zelvo
