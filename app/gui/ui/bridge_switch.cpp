/*
 * Labels the start/stop button from the bridge's current status once, since the signal tells only
 * of later changes, then from each status sent; with the button as context, the connection ends
 * when it does.
 */
#include "gui/ui/bridge_switch.h"

#include "core/bridge/bridge_service.h"

#include <QPushButton>

namespace zelvo {

QString bridgeSwitchLabel(BridgeState state)
{
    return switchStopsBridge(state) ? QStringLiteral("Stoppen") : QStringLiteral("Starten");
}

void followBridgeSwitch(QPushButton* button, BridgeService& bridge)
{
    button->setText(bridgeSwitchLabel(bridge.current().state));
    QObject::connect(&bridge, &BridgeService::statusChanged, button,
                     [button](const BridgeStatus& status) { button->setText(bridgeSwitchLabel(status.state)); });
}

} // namespace zelvo
