/*
 * Shows a hint and a restart button while the running bridge uses settings that differ from those
 * on screen. It restarts nothing itself: a click is passed on as restartRequested. recheck decides
 * the visibility from the bridge's state and the caller's comparison, and runs at construction, on
 * each status signal and when called from outside.
 */
#include "gui/ui/restart_offer.h"

#include "core/bridge/bridge_service.h"
#include "gui/ui/theme.h"
#include "gui/ui/ui_icons.h"
#include "gui/ui/ui_kit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace zelvo {

const QString RestartOffer::text =
    QStringLiteral("Die Brücke läuft noch mit dem bisherigen AI-Dienst — die Änderung gilt ab dem nächsten Start.");

// The bridge and whatever the comparison refers to must outlive the offer, because later status
// signals use both. The comparison is first called inside this constructor, so it must be ready by
// then.
RestartOffer::RestartOffer(BridgeService& bridge, std::function<bool(const BridgeSettings&)> differs, QWidget* parent)
    : QFrame(parent), bridge_(bridge), differs_(std::move(differs))
{
    setObjectName(QStringLiteral("restartOffer"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    QFrame* hint = ui::hintBox(text);
    column->addWidget(hint);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    QPushButton* restart =
        ui::button(QStringLiteral("Jetzt neu starten"), ui::ButtonKind::outlined, QStringLiteral("restartButton"));
    restart->setIcon(icons::refresh(theme::primary));
    connect(restart, &QPushButton::clicked, this, &RestartOffer::restartRequested);
    row->addWidget(restart);
    column->addLayout(row);

    recheck();
    connect(&bridge, &BridgeService::statusChanged, this, &RestartOffer::recheck);
}

void RestartOffer::recheck()
{
    const BridgeSettings* running = bridge_.runSettings();
    // The order matters: the null check stands before the dereference, so the comparison is called
    // only for a running bridge that has settings to compare.
    const bool wanted = bridge_.current().state == BridgeState::running && running && differs_(*running);
    // Shown without a parent, it would become a window of its own; within one it shows with it.
    if (!wanted)
        hide();
    else if (parentWidget())
        show();
}

} // namespace zelvo
