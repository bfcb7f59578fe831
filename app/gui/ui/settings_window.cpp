#include "gui/ui/settings_window.h"

#include "core/backends/cli_login.h"
#include "core/bridge/bridge_service.h"
#include "core/platform/autostart.h"
#include "core/settings/bridge_settings.h"
#include "core/settings/deployment_settings.h"
#include "gui/ui/notice_bar.h"
#include "gui/ui/confirmation.h"
#include "gui/ui/theme.h"

#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace zelvo {
namespace detail {

// Sign-in against the homeserver this installation is configured for.
QCoro::Task<ProvisionResult> provisionWithDeployment(QString username, QString password,
                                                     std::optional<QString> totpCode)
{
    const DeploymentSettings deployment = DeploymentSettings::load();
    const HomeserverAccess access{deployment.requireHomeserverUrl(), deployment.requireGatewayKey()};
    const ProvisionResult result = co_await provision(access, username, password, totpCode);
    co_return result;
}

} // namespace detail

SettingsWindow::Dependencies SettingsWindow::Dependencies::standard() { return withDefaults_({}); }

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

SettingsWindow::SettingsWindow(BridgeSettings& settings, Dependencies dependencies, QWidget* parent)
    : QWidget(parent),
      settings_(settings),
      draft_(settings),
      dependencies_(Dependencies::withDefaults_(std::move(dependencies))),
      apiKeyField_(settings.currentApiKey().value_or(QString())),
      modelField_(settings.model),
      workingDirField_(settings.workingDir),
      ollamaUrlField_(settings.ollamaUrl),
      scroll_(new QScrollArea),
      notice_(nullptr)
{
    setObjectName(QStringLiteral("settingsWindow"));
    setStyleSheet(theme::styleSheet());
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    scroll_->setObjectName(QStringLiteral("screenScroll"));
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setFrameShape(QFrame::NoFrame);
    root->addWidget(scroll_);
    notice_ = new NoticeBar(this);
    rebuild_();
}

SettingsWindow::~SettingsWindow() = default;

void SettingsWindow::rebuild_(const QString& focus)
{
    int cursor = -1;
    if (QWidget* focused = focusWidget(); focused && isAncestorOf(focused) && !focused->objectName().isEmpty()) {
        focusName_ = focused->objectName();
        if (auto* edit = qobject_cast<QLineEdit*>(focused))
            cursor = edit->cursorPosition();
    }
    if (!focus.isEmpty()) {
        focusName_ = focus;
        cursor = -1;
    }
    const int scrolled = scroll_->verticalScrollBar()->value();

    // The old screen may be the sender of the signal that got us here: delete it later, not now.
    if (QWidget* old = scroll_->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    auto* screen = new QWidget;
    screen->setObjectName(QStringLiteral("screen"));
    auto* column = new QVBoxLayout(screen);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);
    if (settings_.isProvisioned())
        buildDashboard_(column);
    else
        buildLogin_(column);
    column->addStretch(1);
    scroll_->setWidget(screen);
    scroll_->verticalScrollBar()->setValue(scrolled);

    auto* target = screen->findChild<QWidget*>(focusName_);
    if (target && target->isEnabled()) {
        target->setFocus(Qt::OtherFocusReason);
        if (auto* edit = qobject_cast<QLineEdit*>(target); edit && cursor >= 0)
            edit->setCursorPosition(cursor);
    }
}

void SettingsWindow::showNotice_(const QString& text) { notice_->showNotice(text); }

void SettingsWindow::bindField_(QLineEdit* edit, QString& value)
{
    edit->setText(value);
    connect(edit, &QLineEdit::textChanged, this, [&value](const QString& text) { value = text; });
}

} // namespace zelvo
