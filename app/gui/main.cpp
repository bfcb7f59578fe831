/*
 * Start-up is one coroutine: it takes its services from the registry, suspends for the settings
 * load and again until the window can be shown, then shapes and shows the window before it tries
 * the bridge. The helpers turn exceptions from the encryption set-up and the settings load into
 * diagnostic lines, so control goes on to build the user interface with a usable settings object.
 */
#include "gui/main.h"

#include "core/bridge/bridge_service.h"
#include "common/diagnostics.h"
#include "common/errors.h"
#include "gui/native/native_registry.h"
#include "gui/native/screen_info.h"
#include "gui/native/window_manager.h"
#include "core/settings/bridge_settings.h"
#include "core/settings/deployment_settings.h"
#include "gui/ui/bridge_app.h"
#include "gui/ui/settings_window.h"
#include "gui/ui/window_placement.h"

#include "matrix/crypto/olm_library.h"

#include <QCoreApplication>

#include <exception>

namespace zelvo {
namespace {

const QSize windowSize{460, 720};
const QString windowTitle = QStringLiteral("ZELVO AI Rivuvu");

void initialiseEncryption()
{
    try {
        matrix::crypto::initialiseLibrary();
    } catch (const std::exception& error) {
        diagnostic(QStringLiteral("libolm initialisation failed: ") + errorText(error));
    }
}

QCoro::Task<std::unique_ptr<BridgeSettings>> loadSettings(SecureStore& store)
{
    // Unchecked and possibly empty. Reading it throws nothing for a missing or malformed file, so
    // it stands outside the try and serves the fallback below too.
    const QString homeserverUrl = DeploymentSettings::load().homeserverUrl();
    try {
        auto loaded = co_await BridgeSettings::load(store, homeserverUrl);
        co_return std::make_unique<BridgeSettings>(std::move(loaded));
    } catch (const std::exception& error) {
        diagnostic(QStringLiteral("settings load failed: ") + errorText(error));
    }
    // Reached only after a failed load: fresh settings on the same store and homeserver URL.
    co_return std::make_unique<BridgeSettings>(store, homeserverUrl);
}

void shapeWindow(WindowManager& window, const ScreenInfo& screens)
{
    window.useNormalTitleBar();
    // The special states are left before sizing, so that 460 by 720 applies to the normal window.
    if (window.isFullScreen())
        window.leaveFullScreen();
    if (window.isMaximized())
        window.unmaximize();
    if (window.isMinimized())
        window.restore();
    window.setSize(windowSize);
    window.setPosition(centredPosition(windowSize, screens.screens(), screens.cursorPosition()));
    window.setSkipTaskbar(true);
    window.setTitle(windowTitle);
}

void readyAction(WindowManager& window)
{
    // Set before the window becomes visible, so even the first click on the close button arrives
    // as closeRequested.
    window.setPreventClose(true);
    window.show();
    window.focus();
}

} // namespace

QCoro::Task<BridgeApp*> main(NativeRegistry& natives)
{
    // Qt's bindings are ready once the host has created the application and registered its services.
    WindowManager& window = natives.windowManager();
    initialiseEncryption();
    window.initialise();
    std::unique_ptr<BridgeSettings> settings = co_await loadSettings(natives.secureStore());

    co_await window.untilShowable();
    shapeWindow(window, natives.screenInfo());
    readyAction(window);

    BridgeService& bridge = BridgeService::instance();
    if (settings->isProvisioned() && settings->autostartBridge) {
        try {
            co_await bridge.start(*settings);
        } catch (const std::exception& error) {
            diagnostic(QStringLiteral("autostart failed: ") + errorText(error));
        }
    }

    // The content is built from *settings before the pointer is moved on the next line; the move
    // passes on ownership but leaves the object at its address.
    auto* content = new SettingsWindow(*settings);
    co_return new BridgeApp(std::move(settings), bridge, natives.tray(), window, content,
                            QCoreApplication::instance());
}

} // namespace zelvo
