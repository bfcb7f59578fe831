#pragma once

#include "core/bridge/owner_verification.h"
#include "gui/native/tray.h"

#include "base/lifeline.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>

#include <memory>

namespace zelvo {

class BridgeService;
class BridgeSettings;
class SettingsWindow;
class Tray;
class WindowManager;

// The root of the user interface: a menu-bar program whose tray menu shows the settings window,
// starts or stops the bridge and quits; closing the window only hides it. A verification the owner
// asks for brings the window up, with a notification beside the tray icon. Owns the process's
// settings record for the rest of the process.
class BridgeApp : public QObject {
    Q_OBJECT
public:
    // Installs `content` (the settings window) in the window; the window takes it.
    BridgeApp(std::unique_ptr<BridgeSettings> settings, BridgeService& bridge, Tray& tray, WindowManager& window,
              QWidget* content, QObject* parent = nullptr);
    ~BridgeApp() override;

    BridgeSettings& settings() const { return *settings_; }

private:
    void initTray_();
    void refreshMenu_();
    QCoro::Task<void> onMenuItem_(QString key);
    void showWindow_();
    void followVerification_(const VerificationState& state);
    void onCloseRequest_();

    std::unique_ptr<BridgeSettings> settings_;
    BridgeService& bridge_;
    QPointer<Tray> tray_;
    QPointer<WindowManager> window_;
    QList<TrayMenuItem> shownMenu_;
    VerificationState verification_; // as told last
    base::Lifeline lifeline_;
};

} // namespace zelvo
