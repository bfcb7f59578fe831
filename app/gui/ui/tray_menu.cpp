/*
 * Builds the tray menu afresh for a given bridge state; the toggle entry keeps its key whatever
 * its label says, so a choice can be recognised without reading the text.
 */
#include "gui/ui/tray_menu.h"

namespace zelvo {

QList<TrayMenuItem> trayMenu(BridgeState state)
{
    return {
        TrayMenuItem::item(trayMenuKey::show, QStringLiteral("Einstellungen öffnen")),
        TrayMenuItem::separatorItem(),
        TrayMenuItem::item(trayMenuKey::toggle, switchStopsBridge(state) ? QStringLiteral("Brücke stoppen")
                                                                         : QStringLiteral("Brücke starten")),
        TrayMenuItem::separatorItem(),
        TrayMenuItem::item(trayMenuKey::quit, QStringLiteral("Beenden")),
    };
}

} // namespace zelvo
