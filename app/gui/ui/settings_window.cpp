/*
 * Assembles the program's window and switches it between the sign-in page and the dashboard.
 * Dependencies left empty are filled in first, because the session list and both pages are built
 * from them. Each page reports a finished sign-in or sign-out by signal, and showPageForRecord_
 * then looks at the settings record to choose the page. showPage_ swaps that page into the scroll
 * area and moves the other to the hidden parking_ widget, so neither is destroyed by a switch.
 */
#include "gui/ui/settings_window.h"

#include "core/backends/cli_login.h"
#include "core/bridge/bridge_service.h"
#include "core/platform/autostart.h"
#include "core/settings/bridge_settings.h"
#include "core/settings/deployment_settings.h"
#include "gui/ui/confirmation.h"
#include "gui/ui/dashboard_page.h"
#include "gui/ui/notice_bar.h"
#include "gui/ui/open_sessions.h"
#include "gui/ui/sign_in_page.h"
#include "gui/ui/theme.h"
#include "gui/ui/verification_panel.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace zelvo {
namespace detail {

// Sign-in against the homeserver this installation is configured for.
QCoro::Task<ProvisionResult> provisionWithDeployment(QString username, QString password,
                                                     std::optional<QString> totpCode)
{
    // Loaded on each call, so a sign-in works with the deployment settings as they are at that
    // moment.
    const DeploymentSettings deployment = DeploymentSettings::load();
    const HomeserverAccess access{deployment.requireHomeserverUrl(), deployment.requireGatewayKey()};
    // The access data and the parameters live in this coroutine's frame, so they last until the
    // awaited sign-in has finished.
    const ProvisionResult result = co_await provision(access, username, password, totpCode);
    co_return result;
}

} // namespace detail

SettingsWindow::Dependencies SettingsWindow::Dependencies::standard() { return withDefaults_({}); }

// Fills only empty members, so a caller can replace a single dependency and keep the standard ones
// for the rest.
SettingsWindow::Dependencies SettingsWindow::Dependencies::withDefaults_(Dependencies d)
{
    if (!d.provision)
        d.provision = &detail::provisionWithDeployment;
    if (!d.logOutSession)
        d.logOutSession = &zelvo::logOutSession;
    if (!d.enableAutostart)
        d.enableAutostart = &Autostart::enable;
    if (!d.disableAutostart)
        d.disableAutostart = &Autostart::disable;
    if (!d.launchCliLogin)
        d.launchCliLogin = &zelvo::launchCliLogin;
    if (!d.makeBackend)
        d.makeBackend = &createBackend;
    if (!d.confirmReset)
        d.confirmReset = [](QWidget* parent) { return Confirmation::ask(parent, Confirmation::resetChat()); };
    if (!d.confirmSignOut)
        d.confirmSignOut = [](QWidget* parent) { return Confirmation::ask(parent, Confirmation::signOut()); };
    if (!d.bridge)
        d.bridge = &BridgeService::instance();
    return d;
}

SettingsWindow::SettingsWindow(BridgeSettings& settings, QWidget* parent)
    : SettingsWindow(settings, Dependencies(), parent)
{
}

// Members are initialized in the order the header declares them, and the later ones use the
// earlier: dependencies_ must come before openSessions_, and both of these and parking_ before the
// pages. Both pages start out as children of parking_.
SettingsWindow::SettingsWindow(BridgeSettings& settings, Dependencies dependencies, QWidget* parent)
    : QWidget(parent),
      settings_(settings),
      dependencies_(Dependencies::withDefaults_(std::move(dependencies))),
      openSessions_(new OpenSessions(dependencies_.logOutSession, this)),
      parking_(std::make_unique<QWidget>()),
      signIn_(new SignInPage(settings, dependencies_, *openSessions_, parking_.get())),
      dashboard_(new DashboardPage(settings, dependencies_, *openSessions_, parking_.get())),
      verification_(new VerificationPanel(dependencies_.bridge->ownerVerification(), this)),
      scroll_(new QScrollArea)
{
    setObjectName(QStringLiteral("settingsWindow"));
    setStyleSheet(theme::styleSheet());
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    auto* top = new QVBoxLayout;
    top->setContentsMargins(12, 12, 12, 0);
    top->addWidget(verification_);
    root->addLayout(top);
    scroll_->setObjectName(QStringLiteral("screenScroll"));
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setFrameShape(QFrame::NoFrame);
    root->addWidget(scroll_);
    // Not added to the layout: the bar is a plain child that positions itself over the window's
    // content.
    notice_ = new NoticeBar(this);

    connect(signIn_, &SignInPage::notice, notice_, &NoticeBar::showNotice);
    connect(dashboard_, &DashboardPage::notice, notice_, &NoticeBar::showNotice);
    // Both signals lead to the same function, which reads the record again, so neither page has to
    // know which one comes next.
    connect(signIn_, &SignInPage::signedIn, this, &SettingsWindow::showPageForRecord_);
    connect(dashboard_, &DashboardPage::signedOut, this, &SettingsWindow::showPageForRecord_);
    showPageForRecord_();
}

SettingsWindow::~SettingsWindow() = default;

void SettingsWindow::showPageForRecord_()
{
    // The page is refreshed before showPage_, and also when it is already on screen, where
    // showPage_ does nothing.
    if (settings_.isProvisioned()) {
        dashboard_->showAccount();
        showPage_(dashboard_);
    } else {
        signIn_->startOver();
        showPage_(signIn_);
    }
}

void SettingsWindow::showPage_(QWidget* page)
{
    // Leaves the page and its scroll position untouched when it is already showing.
    if (scroll_->widget() == page)
        return;
    // Setting a widget scrolls the area to the top; the other page starts where this one was.
    const int scrolled = scroll_->verticalScrollBar()->value();
    // The leaving page must be taken out first, because QScrollArea deletes its current widget
    // when another is set. takeWidget leaves it without a parent, so parking_ becomes its owner.
    // On the first call the area is empty and there is nothing to park.
    if (QWidget* leaving = scroll_->takeWidget())
        leaving->setParent(parking_.get());
    // The scroll area takes over ownership, which also moves the page out of parking_.
    scroll_->setWidget(page);
    scroll_->verticalScrollBar()->setValue(scrolled);
}

} // namespace zelvo
