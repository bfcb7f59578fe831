/*
 * Lays out the page of a signed-in window and runs its actions: starting, stopping and restarting
 * the bridge, resetting the chat, autostart and signing out. The longer actions set members such
 * as busy_ or signingOut_ and call rebuild_() to show them. A start or restart first goes through
 * saveBackendQuietly_, so the bridge is given settings that have been stored. Work that must go on
 * after the window closes uses a local bridge pointer and settings reference, and self is checked
 * before members are used again.
 */
#include "gui/ui/settings_window.h"

#include "core/bridge/bridge_service.h"
#include "core/settings/bridge_settings.h"
#include "gui/ui/bridge_switch.h"
#include "gui/ui/identity_change_notice.h"
#include "gui/ui/restart_offer.h"
#include "gui/ui/status_card.h"
#include "gui/ui/theme.h"
#include "gui/ui/toggle_switch.h"
#include "gui/ui/ui_icons.h"
#include "gui/ui/ui_kit.h"
#include "core/platform/platform_texts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace zelvo {

void SettingsWindow::buildDashboard_(QVBoxLayout* column)
{
    auto* header = new QHBoxLayout;
    auto* identity = new QVBoxLayout;
    identity->setSpacing(2);
    identity->addWidget(ui::title(QStringLiteral("ZELVO AI Rivuvu")));
    QLabel* account = ui::caption(settings_.aiUserId.value_or(QString()));
    account->setObjectName(QStringLiteral("aiUserId"));
    identity->addWidget(account);
    header->addLayout(identity, 1);
    QPushButton* logout = ui::button(QStringLiteral("Abmelden"), ui::ButtonKind::text, QStringLiteral("logoutButton"));
    connect(logout, &QPushButton::clicked, this, [this] { askAndLogout_(); });
    // Read from signingOut_ on each build, so the button stays busy through rebuilds until logout_
    // ends.
    if (signingOut_)
        ui::showBusy(logout);
    header->addWidget(logout, 0, Qt::AlignTop);
    column->addLayout(header);
    buildSignOutTrouble_(column);

    column->addWidget(new StatusCard(*dependencies_.bridge));
    column->addWidget(new IdentityChangeNotice(*dependencies_.bridge));

    auto* resetRow = new QHBoxLayout;
    resetRow->addStretch(1);
    QPushButton* reset =
        ui::button(QStringLiteral("Chat zurücksetzen"), ui::ButtonKind::text, QStringLiteral("resetChatButton"));
    reset->setIcon(icons::refresh(theme::primary));
    reset->setEnabled(!busy_);
    connect(reset, &QPushButton::clicked, this, [this] { resetChat_(); });
    resetRow->addWidget(reset);
    column->addLayout(resetRow);

    column->addWidget(ui::heading(QStringLiteral("AI-Dienst")));
    buildBackendBlock_(column);
    // The comparison goes through differsFromRun_, so typed but unsaved changes already count as a
    // reason to restart. restartBridge_ saves them before it stops the bridge.
    auto* restart = new RestartOffer(*dependencies_.bridge,
                                     [this](const BridgeSettings& running) { return differsFromRun_(running); });
    connect(restart, &RestartOffer::restartRequested, this, [this] { restartBridge_(); });
    column->addWidget(restart);

    auto* actions = new QHBoxLayout;
    QPushButton* save = ui::button(QStringLiteral("Speichern"), ui::ButtonKind::outlined, QStringLiteral("saveButton"));
    // The returned bool is not needed here: success shows its own notice, and a failure leaves the
    // record as it was.
    connect(save, &QPushButton::clicked, this, [this] { saveBackendQuietly_(); });
    actions->addWidget(save);
    actions->addStretch(1);
    // Created without a label, since what the button does depends on the bridge's state.
    // toggleBridge_ reads that state again at the click.
    QPushButton* toggle = ui::button(QString(), ui::ButtonKind::primary, QStringLiteral("bridgeButton"));
    followBridgeSwitch(toggle, *dependencies_.bridge);
    toggle->setMinimumWidth(110);
    connect(toggle, &QPushButton::clicked, this, [this] { toggleBridge_(); });
    actions->addWidget(toggle);
    column->addSpacing(4);
    column->addLayout(actions);

    column->addSpacing(6);
    column->addWidget(ui::divider());
    ToggleSwitch* autostart = ui::switchRow(
        column, QStringLiteral("Beim Anmelden automatisch starten"),
        autostartExplanation(), QStringLiteral("autostartSwitch"));
    autostart->setChecked(settings_.autostartBridge);
    autostart->setEnabled(!busy_);
    connect(autostart, &ToggleSwitch::clicked, this, [this](bool on) { toggleAutostart_(on); });

    column->addSpacing(6);
    column->addWidget(ui::disclaimer());
}

QCoro::Task<void> SettingsWindow::toggleBridge_()
{
    BridgeService* bridge = dependencies_.bridge;
    if (switchStopsBridge(bridge->current().state))
        co_await bridge->stop();
    else
        co_await saveAndStart_();
}

QCoro::Task<void> SettingsWindow::saveAndStart_()
{
    // Fetched before the wait, because the window may be gone when the save returns; the start
    // then needs nothing from it.
    BridgeService* bridge = dependencies_.bridge;
    BridgeSettings& settings = settings_;
    signOutError_.reset(); // it told of a stopped bridge
    // A configuration that could not be saved is not started; the failure has no message.
    if (co_await saveBackendQuietly_())
        co_await bridge->start(settings);
}

// The order is save, stop, start. The running bridge is left alone until the new configuration is
// stored, and start gets the record after saveBackend_ has updated it.
QCoro::Task<void> SettingsWindow::restartBridge_()
{
    BridgeService* bridge = dependencies_.bridge;
    BridgeSettings& settings = settings_;
    // Unsaved, the bridge runs on as it was.
    if (!co_await saveBackendQuietly_())
        co_return;
    co_await bridge->stop();
    co_await bridge->start(settings);
}

QCoro::Task<void> SettingsWindow::resetChat_()
{
    QPointer<SettingsWindow> self(this);
    BridgeService* bridge = dependencies_.bridge;
    // Asked before the dialog opens, so that nobody has to confirm a reset that cannot run.
    if (bridge->current().state != BridgeState::running) {
        showNotice_(QStringLiteral("Bitte zuerst die Brücke starten."));
        co_return;
    }
    const auto confirm = dependencies_.confirmReset;
    const std::optional<bool> answer = co_await confirm(this);
    // An empty optional compares unequal to true, so a question that ended without an answer
    // counts as a no, just like false.
    if (!self || answer != true)
        co_return;

    // Set after the confirmation, so a refused question leaves the page as it was. Until it is
    // cleared, the reset button and the autostart switch are built disabled.
    busy_ = true;
    rebuild_();
    // Kept for later, since the outcome may be shown only after the check that the window still
    // exists.
    std::exception_ptr failure;
    try {
        co_await bridge->resetOwnerChat();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure)
        showNotice_(QStringLiteral("Fehler: ") + errorText(failure));
    else
        showNotice_(QStringLiteral("Neuer Chat angelegt — die Einladung erscheint gleich in der App."));
    busy_ = false;
    rebuild_();
}

// Stores the wish first, then carries it out, and takes it back if that fails. With on = true and
// a failing enableAutostart, the flag returns to false and is saved again. If the first save
// fails, the autostart change is not tried.
QCoro::Task<void> SettingsWindow::toggleAutostart_(bool on)
{
    QPointer<SettingsWindow> self(this);
    BridgeSettings& settings = settings_;
    // Copied, since dependencies_ goes away with the window while the call may still be running.
    const auto change = on ? dependencies_.enableAutostart : dependencies_.disableAutostart;
    settings.autostartBridge = on;
    rebuild_();
    try {
        co_await settings.save();
    } catch (...) {
        co_return; // the flag stays in the record and is stored with the next save
    }

    std::exception_ptr failure;
    try {
        co_await change();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !self)
        co_return;
    showNotice_(QStringLiteral("Autostart fehlgeschlagen: ") + errorText(failure));
    settings.autostartBridge = !on;
    rebuild_();
    // A failure here is dropped: the corrected flag is already in the record and goes out with the
    // next save.
    try {
        co_await settings.save();
    } catch (...) {
    }
}

// Asks before signing out. The retry button of the trouble box calls logout_ directly, as the user
// has already confirmed once.
QCoro::Task<void> SettingsWindow::askAndLogout_()
{
    QPointer<SettingsWindow> self(this);
    if (signingOut_)
        co_return;
    const auto confirm = dependencies_.confirmSignOut;
    const std::optional<bool> answer = co_await confirm(this);
    if (self && answer == true)
        co_await logout_();
}

QCoro::Task<void> SettingsWindow::logout_()
{
    QPointer<SettingsWindow> self(this);
    BridgeService* bridge = dependencies_.bridge;
    BridgeSettings& settings = settings_;
    // Tested again although askAndLogout_ did so: another sign-out may have begun while the
    // question was open, and the retry button comes here without that test.
    if (signingOut_)
        co_return;
    signingOut_ = true;
    signOutError_.reset();
    rebuild_();
    // While the settings still hold the AI account: its token and store go first. When the token may
    // still work, the account stays as it is, to be signed out again.
    std::optional<QString> failure;
    try {
        co_await bridge->signOut(settings);
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    if (!failure) {
        try {
            co_await settings.clearIdentity();
        } catch (...) {
            // The identity has left the record already; the sign-in screen follows all the same.
        }
    }
    // The steps above finish through the local pointer and reference even without the window; from
    // here on members are written.
    if (!self)
        co_return;
    signingOut_ = false;
    // Empty after a success, which also takes the trouble box away. Otherwise buildSignOutTrouble_
    // shows the reason and offers another try.
    signOutError_ = failure;
    // Removes what the last sign-in left behind, so the next one begins at the password step. The
    // user name stays in userField_.
    if (!failure) {
        error_.reset();
        needTotp_ = false;
        passwordField_.clear();
        totpField_.clear();
    }
    rebuild_();
}

} // namespace zelvo
