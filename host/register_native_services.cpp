/*
 * Creates the platform services and moves each into the registry, which receives it as a
 * unique_ptr. Only the window manager needs an argument, the main window, which must therefore
 * exist before this runs.
 */
#include "register_native_services.h"

#include "gui/native/native_registry.h"
#include "plugins/qt_screen_info.h"
#include "plugins/qt_tray.h"
#include "plugins/qt_window_manager.h"
#include "core/settings/keychain_secure_store.h"

namespace zelvo {

void RegisterGeneratedPlugins(NativeRegistry& registry, MainWindow& window)
{
    registry.registerSecureStore(std::make_unique<KeychainSecureStore>());
    registry.registerScreenInfo(std::make_unique<QtScreenInfo>());
    registry.registerTray(std::make_unique<QtTray>());
    registry.registerWindowManager(std::make_unique<QtWindowManager>(window));
}

} // namespace zelvo
