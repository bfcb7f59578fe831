#pragma once

#include "core/bridge/bridge_status.h"
#include "gui/native/tray.h"

namespace zelvo {

namespace trayMenuKey {
inline const QString show = QStringLiteral("show");
inline const QString toggle = QStringLiteral("toggle");
inline const QString quit = QStringLiteral("quit");
} // namespace trayMenuKey

// The tray's five entries; the toggle entry's label says what the switch does in `state`.
QList<TrayMenuItem> trayMenu(BridgeState state);

} // namespace zelvo
