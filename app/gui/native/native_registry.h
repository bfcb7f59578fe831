#pragma once

#include <QStringList>

#include <memory>

namespace zelvo {

class ScreenInfo;
class SecureStore;
class Tray;
class WindowManager;

// Where the native host hands the program its platform services before the program starts.
// Tests register fakes.
class NativeRegistry {
public:
    NativeRegistry();
    ~NativeRegistry();

    static NativeRegistry& instance();

    void registerSecureStore(std::unique_ptr<SecureStore> service);
    void registerScreenInfo(std::unique_ptr<ScreenInfo> service);
    void registerTray(std::unique_ptr<Tray> service);
    void registerWindowManager(std::unique_ptr<WindowManager> service);

    // Each throws StateError when the host has not registered the service.
    SecureStore& secureStore() const;
    ScreenInfo& screenInfo() const;
    Tray& tray() const;
    WindowManager& windowManager() const;

    // Releases the services, the last registered first. The host calls it while the application
    // object still exists: the services hold widgets and keychain jobs.
    void clear();

    // The services' names in the order they were registered.
    const QStringList& registrationOrder() const { return order_; }

private:
    std::unique_ptr<SecureStore> secureStore_;
    std::unique_ptr<ScreenInfo> screenInfo_;
    std::unique_ptr<Tray> tray_;
    std::unique_ptr<WindowManager> windowManager_;
    QStringList order_;
};

} // namespace zelvo
