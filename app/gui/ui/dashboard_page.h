#pragma once

#include "gui/ui/settings_window.h"

#include "base/lifeline.h"

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;

namespace zelvo {

class AiServicePage;
class OpenSessions;
class SignOutTrouble;
class ToggleSwitch;

// The page of a signed-in window: the AI account and its sign-out, the bridge's status and controls,
// the AI service as a section of its own, the autostart. Its parts follow the bridge's status by
// themselves; an action changes only the parts it concerns.
class DashboardPage : public QWidget {
    Q_OBJECT
public:
    // `settings` is the process's record and `openSessions` the window's; both must outlive the page.
    DashboardPage(BridgeSettings& settings, const SettingsWindow::Dependencies& dependencies,
                  OpenSessions& openSessions, QWidget* parent = nullptr);

    // Shows the AI account the record holds; a sign-in since the page was made may have changed it.
    void showAccount();

Q_SIGNALS:
    // The record holds no AI account any more.
    void signedOut();
    void notice(const QString& text);

private:
    void showSignOut_();
    // The sign-out button asks first; a retry after a failed sign-out was asked for already.
    QCoro::Task<void> askAndLogout_();
    QCoro::Task<void> logout_();
    QCoro::Task<void> toggleBridge_();
    // Saves the AI service on screen, then starts the bridge with it; nothing starts when saving fails.
    QCoro::Task<void> saveAndStart_();
    QCoro::Task<void> restartBridge_();
    QCoro::Task<void> resetChat_();
    void showResetting_(bool resetting);
    QCoro::Task<void> toggleAutostart_(bool on);

    BridgeSettings& settings_;
    SettingsWindow::Dependencies dependencies_;
    bool signingOut_ = false;
    std::optional<QString> signOutError_;

    QLabel* account_;
    QPushButton* logoutButton_;
    SignOutTrouble* trouble_;
    QPushButton* resetButton_;
    AiServicePage* aiService_;
    ToggleSwitch* autostart_;
    base::Lifeline lifeline_;
};

} // namespace zelvo
