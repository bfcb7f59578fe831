/*
 * Builds a text with a confirm button and shows or hides the whole frame according to the bridge's
 * state. A click only calls the bridge; the frame itself changes when a later status signal makes
 * it read that state again.
 */
#include "ui/identity_change_notice.h"

#include "bridge/bridge_service.h"
#include "ui/ui_kit.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace zelvo {

IdentityChangeNotice::IdentityChangeNotice(BridgeService& bridge, QWidget* parent) : QFrame(parent), bridge_(bridge)
{
    setObjectName(QStringLiteral("identityChangeNotice"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    QLabel* text = ui::caption(BridgeService::identityChangedText);
    text->setWordWrap(true);
    column->addWidget(text);
    QPushButton* trust = ui::button(QStringLiteral("Neue Identität bestätigen"), ui::ButtonKind::outlined,
                                    QStringLiteral("trustIdentityButton"));
    connect(trust, &QPushButton::clicked, this, [this] { bridge_.trustNewOwnerIdentity(); });
    column->addWidget(trust, 0, Qt::AlignLeft);

    // The signal reports only later changes, so the state at construction has to be read once
    // here.
    follow_();
    connect(&bridge_, &BridgeService::statusChanged, this, &IdentityChangeNotice::follow_);
}

void IdentityChangeNotice::follow_() { setVisible(bridge_.ownerIdentityChanged()); }

} // namespace zelvo
