/*
 * Lays out the main page and runs its actions: starting, stopping and restarting the bridge,
 * resetting the chat, switching autostart and signing out. The constructor joins the signals of
 * the child widgets to coroutines of the page. Starting and restarting first save the AI service's
 * draft and go on only if that succeeded, since the bridge is started with the settings record.
 * The page may be deleted while a coroutine waits, so what is needed later is taken into locals
 * beforehand, and members are touched after a wait only if the lifeline's witness still holds.
 */
#include "gui/ui/dashboard_page.h"

#include "common/errors.h"
#include "core/bridge/bridge_service.h"
#include "core/platform/platform_texts.h"
#include "core/settings/bridge_settings.h"
#include "gui/ui/ai_service_page.h"
#include "gui/ui/bridge_switch.h"
#include "gui/ui/identity_change_notice.h"
#include "gui/ui/owner_trust_row.h"
#include "gui/ui/restart_offer.h"
#include "gui/ui/sign_out_trouble.h"
#include "gui/ui/status_card.h"
#include "gui/ui/theme.h"
#include "gui/ui/toggle_switch.h"
#include "gui/ui/ui_icons.h"
#include "gui/ui/ui_kit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace zelvo {

DashboardPage::DashboardPage(BridgeSettings& settings, const SettingsWindow::Dependencies& dependencies,
                             OpenSessions& openSessions, QWidget* parent)
    : QWidget(parent), settings_(settings), dependencies_(dependencies)
{
    setObjectName(QStringLiteral("screen"));
    setAttribute(Qt::WA_StyledBackground); // the style sheet's page background
    BridgeService& bridge = *dependencies_.bridge;
    QVBoxLayout* column = ui::pageColumn(this);

    auto* header = new QHBoxLayout;
    auto* identity = new QVBoxLayout;
    identity->setSpacing(2);
    identity->addWidget(ui::title(QStringLiteral("ZELVO AI Rivuvu")));
    account_ = ui::caption(settings_.aiUserId.value_or(QString()));
    account_->setObjectName(QStringLiteral("aiUserId"));
    identity->addWidget(account_);
    header->addLayout(identity, 1);
    logoutButton_ = ui::button(QStringLiteral("Abmelden"), ui::ButtonKind::text, QStringLiteral("logoutButton"));
    // The returned task is dropped here and in the other handlers; a QCoro task starts at once and
    // runs on without its handle.
    connect(logoutButton_, &QPushButton::clicked, this, [this] { askAndLogout_(); });
    header->addWidget(logoutButton_, 0, Qt::AlignTop);
    column->addLayout(header);
    trouble_ = new SignOutTrouble(openSessions, this);
    // A retry goes straight to logout_(), without asking for confirmation again.
    connect(trouble_, &SignOutTrouble::signOutRetryRequested, this, [this] { logout_(); });
    connect(trouble_, &SignOutTrouble::notice, this, &DashboardPage::notice);
    column->addWidget(trouble_);

    column->addWidget(new StatusCard(bridge, this));
    // Made within the page: shown at once when the bridge holds a change, it must not become a window.
    column->addWidget(new IdentityChangeNotice(bridge, this));
    auto* ownerTrust = new OwnerTrustRow(bridge, this);
    connect(ownerTrust, &OwnerTrustRow::notice, this, &DashboardPage::notice);
    column->addWidget(ownerTrust);

    auto* resetRow = new QHBoxLayout;
    resetRow->addStretch(1);
    resetButton_ =
        ui::button(QStringLiteral("Chat zurücksetzen"), ui::ButtonKind::text, QStringLiteral("resetChatButton"));
    resetButton_->setIcon(icons::refresh(theme::primary));
    connect(resetButton_, &QPushButton::clicked, this, [this] { resetChat_(); });
    resetRow->addWidget(resetButton_);
    column->addLayout(resetRow);

    column->addWidget(ui::heading(QStringLiteral("AI-Dienst")));
    aiService_ = new AiServicePage(settings_, dependencies_);
    connect(aiService_, &AiServicePage::notice, this, &DashboardPage::notice);
    column->addWidget(aiService_);
    // The offer reaches the draft only through this function, which holds the service widget by
    // pointer; both are children of this page, and changed() makes the offer compare again.
    auto* restart = new RestartOffer(
        bridge, [aiService = aiService_](const BridgeSettings& running) { return aiService->differsFrom(running); });
    connect(aiService_, &AiServicePage::changed, restart, &RestartOffer::recheck);
    connect(restart, &RestartOffer::restartRequested, this, [this] { restartBridge_(); });
    column->addWidget(restart);

    auto* actions = new QHBoxLayout;
    QPushButton* save = ui::button(QStringLiteral("Speichern"), ui::ButtonKind::outlined, QStringLiteral("saveButton"));
    connect(save, &QPushButton::clicked, this, [this] { aiService_->save(); });
    actions->addWidget(save);
    actions->addStretch(1);
    QPushButton* toggle = ui::button(QString(), ui::ButtonKind::primary, QStringLiteral("bridgeButton"));
    // The button is made without a text; this call gives it one at once and on each later status.
    followBridgeSwitch(toggle, bridge);
    toggle->setMinimumWidth(110);
    connect(toggle, &QPushButton::clicked, this, [this] { toggleBridge_(); });
    actions->addWidget(toggle);
    column->addSpacing(4);
    column->addLayout(actions);

    column->addSpacing(6);
    column->addWidget(ui::divider());
    autostart_ = ui::switchRow(column, QStringLiteral("Beim Anmelden automatisch starten"), autostartExplanation(),
                               QStringLiteral("autostartSwitch"));
    autostart_->setChecked(settings_.autostartBridge);
    connect(autostart_, &ToggleSwitch::clicked, this, [this](bool on) { toggleAutostart_(on); });

    column->addSpacing(6);
    column->addWidget(ui::disclaimer());
    column->addStretch(1);
}

void DashboardPage::showAccount() { account_->setText(settings_.aiUserId.value_or(QString())); }

// Brings the button and the trouble row in step with signingOut_ and signOutError_; call it after
// changing either.
void DashboardPage::showSignOut_()
{
    ui::setBusy(logoutButton_, signingOut_);
    trouble_->showSignOutFailure(signOutError_, signingOut_);
}

QCoro::Task<void> DashboardPage::toggleBridge_()
{
    BridgeService* bridge = dependencies_.bridge;
    // Decided by the same switchStopsBridge() that chooses the button's label, so a press does
    // what the button says for that state.
    if (switchStopsBridge(bridge->current().state))
        co_await bridge->stop();
    else
        co_await saveAndStart_();
}

QCoro::Task<void> DashboardPage::saveAndStart_()
{
    BridgeService* bridge = dependencies_.bridge;
    // Taken before the wait: if the page goes during the save, the start still has the record,
    // which outlives the page.
    BridgeSettings& settings = settings_;
    signOutError_.reset(); // it told of a stopped bridge
    showSignOut_();
    if (co_await aiService_->save())
        co_await bridge->start(settings);
}

QCoro::Task<void> DashboardPage::restartBridge_()
{
    BridgeService* bridge = dependencies_.bridge;
    BridgeSettings& settings = settings_;
    // Unsaved, the bridge runs on as it was.
    if (!co_await aiService_->save())
        co_return;
    co_await bridge->stop();
    co_await bridge->start(settings);
}

QCoro::Task<void> DashboardPage::resetChat_()
{
    const base::Lifeline::Witness alive = lifeline_.witness();
    BridgeService* bridge = dependencies_.bridge;
    if (bridge->current().state != BridgeState::running) {
        Q_EMIT notice(QStringLiteral("Bitte zuerst die Brücke starten."));
        co_return;
    }
    // Copied into the coroutine's frame, so the callable lasts until the question is answered even
    // if the page and its dependencies_ are gone by then.
    const auto confirm = dependencies_.confirmReset;
    const std::optional<bool> answer = co_await confirm(this);
    // Cancelling (false) and dismissing (nullopt) both end here; only an explicit yes goes on.
    if (!alive || answer != true)
        co_return;

    showResetting_(true);
    // Kept rather than handled in the catch block, so that one check for a living page covers
    // success and failure.
    std::exception_ptr failure;
    try {
        co_await bridge->resetOwnerChat();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    if (failure)
        Q_EMIT notice(QStringLiteral("Fehler: ") + errorText(failure));
    else
        Q_EMIT notice(QStringLiteral("Neuer Chat angelegt — die Einladung erscheint gleich in der App."));
    showResetting_(false);
}

// Holds the reset button and the autostart switch while a reset runs, so a second reset cannot be
// started from this page.
void DashboardPage::showResetting_(bool resetting)
{
    ui::enable(resetButton_, !resetting);
    ui::enable(autostart_, !resetting);
}

QCoro::Task<void> DashboardPage::toggleAutostart_(bool on)
{
    const base::Lifeline::Witness alive = lifeline_.witness();
    BridgeSettings& settings = settings_;
    const auto change = on ? dependencies_.enableAutostart : dependencies_.disableAutostart;
    // Recorded and saved before the autostart itself is changed. Should that change fail, the code
    // below puts things back: with on = true and a failing enableAutostart, flag and switch both
    // return to false and the record is saved again.
    settings.autostartBridge = on;
    try {
        co_await settings.save();
    } catch (...) {
        co_return; // the flag stays in the record and is stored with the next save
    }

    // The rollback has to await another save, and C++ forbids co_await inside a catch handler, so
    // the exception is carried out of it.
    std::exception_ptr failure;
    try {
        co_await change();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !alive)
        co_return;
    Q_EMIT notice(QStringLiteral("Autostart fehlgeschlagen: ") + errorText(failure));
    settings.autostartBridge = !on;
    autostart_->setChecked(!on);
    try {
        co_await settings.save();
    } catch (...) {
    }
}

QCoro::Task<void> DashboardPage::askAndLogout_()
{
    const base::Lifeline::Witness alive = lifeline_.witness();
    // Checked before the question, so no dialog opens during a running sign-out; logout_() checks
    // again, because a retry reaches it directly.
    if (signingOut_)
        co_return;
    const auto confirm = dependencies_.confirmSignOut;
    const std::optional<bool> answer = co_await confirm(this);
    if (alive && answer == true)
        co_await logout_();
}

QCoro::Task<void> DashboardPage::logout_()
{
    const base::Lifeline::Witness alive = lifeline_.witness();
    BridgeService* bridge = dependencies_.bridge;
    BridgeSettings& settings = settings_;
    if (signingOut_)
        co_return;
    // Set before the first wait, so that a second call returns at the check above until this one
    // has finished.
    signingOut_ = true;
    signOutError_.reset();
    showSignOut_();
    // While the settings still hold the AI account: its token and store go first. When the token may
    // still work, the account stays as it is, to be signed out again.
    std::optional<QString> failure;
    try {
        co_await bridge->signOut(settings);
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    // Only a sign-out that went through may clear the identity, since a retry needs the account
    // still in the record.
    if (!failure) {
        try {
            co_await settings.clearIdentity();
        } catch (...) {
            // The identity has left the record already; the sign-in page follows all the same.
        }
    }
    if (!alive)
        co_return;
    signingOut_ = false;
    // Empty after a success, which clears the earlier error; after a failure it holds the reason,
    // and signedOut() is not sent.
    signOutError_ = failure;
    showSignOut_();
    if (!failure)
        Q_EMIT signedOut();
}

} // namespace zelvo
