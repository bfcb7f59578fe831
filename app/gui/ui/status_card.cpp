/*
 * Renders one BridgeStatus as a tinted box with a dot, a state name and a detail text. The
 * constructor lays the parts out, paints the bridge's current status and then subscribes to its
 * changes, so the first paint and later ones take the same path through showStatus. That method
 * keeps no earlier status and sets the colours and both texts anew from its argument.
 */
#include "gui/ui/status_card.h"

#include "core/bridge/bridge_service.h"
#include "gui/ui/elided_label.h"
#include "gui/ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>

namespace zelvo {
namespace {

QString rgba(const QColor& color, qreal alpha)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(color.red()).arg(color.green()).arg(color.blue()).arg(alpha);
}

} // namespace

StatusCard::StatusCard(BridgeService& bridge, QWidget* parent)
    : QFrame(parent), dot_(new QLabel), label_(new QLabel), detail_(new ElidedLabel)
{
    setObjectName(QStringLiteral("statusCard"));
    dot_->setObjectName(QStringLiteral("statusDot"));
    label_->setObjectName(QStringLiteral("statusLabel"));
    detail_->setObjectName(QStringLiteral("statusDetail"));
    dot_->setFixedSize(12, 12);
    theme::scaleFont(label_, 1.05, QFont::DemiBold);
    theme::scaleFont(detail_, 0.88);
    detail_->setColor(theme::secondaryText);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(10);
    row->addWidget(dot_);
    row->addWidget(label_);
    row->addSpacing(12);
    row->addWidget(detail_, 1);

    // The signal only reports changes, so without this first call the card would stay blank until
    // the next one.
    showStatus(bridge.current());
    connect(&bridge, &BridgeService::statusChanged, this, &StatusCard::showStatus);
}

void StatusCard::showStatus(const BridgeStatus& status)
{
    const QColor color = theme::stateColor(status.state);
    // The object name in the selector keeps the border off the labels inside: QLabel is itself a
    // QFrame, and a bare QFrame rule would match it too.
    setStyleSheet(QStringLiteral("QFrame#statusCard { background: %1; border: 1px solid %2; border-radius: 10px; }")
                      .arg(rgba(color, 0.12), rgba(color, 0.75)));
    // A radius of 6 is half the dot's fixed 12 pixels, which makes the square a circle; change
    // both together.
    dot_->setStyleSheet(QStringLiteral("background: %1; border-radius: 6px;").arg(color.name()));
    label_->setText(label(status.state));
    // A status without a detail clears the text the previous one left.
    detail_->setText(status.detail.value_or(QString()));
}

QString StatusCard::label(BridgeState state)
{
    switch (state) {
    case BridgeState::starting:
        return QStringLiteral("Startet…");
    case BridgeState::running:
        return QStringLiteral("Aktiv");
    case BridgeState::error:
        return QStringLiteral("Fehler");
    case BridgeState::stopped:
        break;
    }
    return QStringLiteral("Gestoppt");
}

} // namespace zelvo
