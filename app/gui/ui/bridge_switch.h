#pragma once

#include "core/bridge/bridge_status.h"

#include <QString>

class QPushButton;

namespace zelvo {

class BridgeService;

// The window's start/stop button says what pressing it does now ("Stoppen" or "Starten"), and keeps
// saying so as the bridge's status changes, whichever side started or stopped it.
void followBridgeSwitch(QPushButton* button, BridgeService& bridge);
QString bridgeSwitchLabel(BridgeState state);

} // namespace zelvo
