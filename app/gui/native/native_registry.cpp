/*
 * Keeps one slot per platform service: registering moves the service into its slot and appends its
 * name to a shared list, and the accessors go through one checked template. Registration has to
 * come before access, because an empty slot throws StateError.
 */
#include "gui/native/native_registry.h"

#include "common/errors.h"
#include "gui/native/screen_info.h"
#include "gui/native/tray.h"
#include "gui/native/window_manager.h"
#include "core/settings/secure_store.h"

namespace zelvo {
namespace {

template <typename Service>
Service& require(const std::unique_ptr<Service>& service, const char* name)
{
    if (!service)
        throw StateError(QStringLiteral("Plattformdienst „%1“ ist nicht registriert").arg(QLatin1String(name)));
    return *service;
}

} // namespace

// Defaulted here, where the service types are complete, as destroying the unique_ptr members
// requires.
NativeRegistry::NativeRegistry() = default;
NativeRegistry::~NativeRegistry() = default;

NativeRegistry& NativeRegistry::instance()
{
    static NativeRegistry registry;
    return registry;
}

void NativeRegistry::registerSecureStore(std::unique_ptr<SecureStore> service)
{
    // Registering again destroys the previous service, so references to it dangle, and lists the
    // name a second time.
    secureStore_ = std::move(service);
    order_ << QStringLiteral("secureStore");
}

void NativeRegistry::registerScreenInfo(std::unique_ptr<ScreenInfo> service)
{
    screenInfo_ = std::move(service);
    order_ << QStringLiteral("screenInfo");
}

void NativeRegistry::registerTray(std::unique_ptr<Tray> service)
{
    tray_ = std::move(service);
    order_ << QStringLiteral("tray");
}

void NativeRegistry::registerWindowManager(std::unique_ptr<WindowManager> service)
{
    windowManager_ = std::move(service);
    order_ << QStringLiteral("windowManager");
}

// The order is written out: it reverses registration when the host registers secure store, screen
// info, tray and window manager in that sequence. Afterwards the accessors throw again.
void NativeRegistry::clear()
{
    windowManager_.reset();
    tray_.reset();
    screenInfo_.reset();
    secureStore_.reset();
}

SecureStore& NativeRegistry::secureStore() const { return require(secureStore_, "secureStore"); }
ScreenInfo& NativeRegistry::screenInfo() const { return require(screenInfo_, "screenInfo"); }
Tray& NativeRegistry::tray() const { return require(tray_, "tray"); }
WindowManager& NativeRegistry::windowManager() const { return require(windowManager_, "windowManager"); }

} // namespace zelvo
