#include "gui/ui/bridge_app.h"

#include "core/bridge/bridge_service.h"
#include "gui/native/tray.h"
#include "gui/native/window_manager.h"
#include "core/settings/bridge_settings.h"
#include "gui/ui/app_palette.h"
#include "gui/ui/tray_menu.h"

#include <QWidget>

namespace zelvo {

BridgeApp::BridgeApp(std::unique_ptr<BridgeSettings> settings, BridgeService& bridge, Tray& tray,
                     WindowManager& window, QWidget* content, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), bridge_(bridge), tray_(&tray), window_(&window)
{
    applyLightPalette();
    window.setContent(content);
    connect(&tray, &Tray::leftMouseDown, this, &BridgeApp::showWindow_);
    connect(&tray, &Tray::rightMouseDown, this, [this] {
        if (tray_)
            tray_->popUpContextMenu();
    });
    connect(&tray, &Tray::menuItemClicked, this, [this](const QString& key) { onMenuItem_(key); });
    connect(&window, &WindowManager::closeRequested, this, &BridgeApp::onCloseRequest_);
    // Whoever started or stopped the bridge, the menu offers what its switch does now.
    connect(&bridge, &BridgeService::statusChanged, this, &BridgeApp::refreshMenu_);
    connect(&bridge.ownerVerification(), &OwnerVerification::changed, this, &BridgeApp::followVerification_);
    initTray_();
}

BridgeApp::~BridgeApp()
{
    if (tray_)
        tray_->disconnect(this);
    if (window_)
        window_->disconnect(this);
}

void BridgeApp::initTray_()
{
    tray_->setIcon(QStringLiteral("assets/tray_icon.png"));
    refreshMenu_();
}

void BridgeApp::refreshMenu_()
{
    // Only a change is set: a menu the user has open stays as it is through status details.
    QList<TrayMenuItem> menu = trayMenu(bridge_.current().state);
    if (!tray_ || menu == shownMenu_)
        return;
    shownMenu_ = menu;
    tray_->setContextMenu(menu);
}

QCoro::Task<void> BridgeApp::onMenuItem_(QString key)
{
    const base::Lifeline::Witness alive = lifeline_.witness();
    if (key == trayMenuKey::show) {
        showWindow_();
    } else if (key == trayMenuKey::toggle) {
        // The record holds what is saved, not what the window shows unsaved.
        if (switchStopsBridge(bridge_.current().state))
            co_await bridge_.stop();
        else
            co_await bridge_.start(*settings_);
    } else if (key == trayMenuKey::quit) {
        co_await bridge_.stop();
        if (!alive || !tray_ || !window_)
            co_return;
        tray_->destroy();
        window_->setPreventClose(false);
        window_->destroy();
    }
}

void BridgeApp::showWindow_()
{
    if (!window_)
        return;
    window_->show();
    window_->focus();
}

// The owner's device waits for this screen: up it comes when their verification starts, and again
// when the emoji are there to compare, should it have been closed meanwhile.
void BridgeApp::followVerification_(const VerificationState& state)
{
    using Phase = VerificationState::Phase;
    const bool started = state.running() && !verification_.running();
    const bool toCompare = state.phase == Phase::comparing && verification_.phase != Phase::comparing;
    verification_ = state;
    if (!state.ownerAsked || !(started || toCompare))
        return;
    showWindow_();
    if (started && tray_)
        tray_->notify(QStringLiteral("Verifizierung mit deinem Konto"),
                      QStringLiteral("Dein Konto möchte die Brücke verifizieren — vergleiche die Emojis im Fenster."));
}

void BridgeApp::onCloseRequest_()
{
    if (window_ && window_->isPreventClose())
        window_->hide();
}

} // namespace zelvo
