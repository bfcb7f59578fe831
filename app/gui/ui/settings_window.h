#pragma once

#include "core/backends/backend.h"
#include "core/backends/cli_info.h"
#include "core/provisioning/provisioning.h"
#include "core/settings/bridge_settings.h"
#include "core/settings/backend_kind.h"

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLineEdit;
class QScrollArea;
class QVBoxLayout;

namespace zelvo {

class BridgeService;
class NoticeBar;

// The program's one window: the sign-in screen until the settings hold an AI account, then the
// dashboard with the bridge's status and controls, the backend configuration and the permissions.
// Every action changes the window's state and rebuilds the current screen from it; text typed into
// the fields lives in that state, so a rebuild loses nothing. The AI service on screen is a draft:
// the settings record, which the tray and the autostart start the bridge with, holds what is saved.
class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    // Everything the window reaches outside itself. An empty member takes the program's own.
    struct Dependencies {
        std::function<QCoro::Task<ProvisionResult>(QString username, QString password,
                                                   std::optional<QString> totpCode)>
            provision;
        // Tries the logout of a sign-in's session again: absent once it worked.
        std::function<QCoro::Task<std::optional<OpenSession>>(OpenSession session)> logOutSession;
        std::function<QCoro::Task<void>()> enableAutostart;
        std::function<QCoro::Task<void>()> disableAutostart;
        std::function<QCoro::Task<void>(const CliInfo& info, QString workingDir)> launchCliLogin;
        std::function<std::unique_ptr<Backend>(const BridgeSettings& settings)> makeBackend;
        // Ask before the owner's chat is replaced and before the AI account is signed out: true yes,
        // false no, nullopt closed without answer.
        std::function<QCoro::Task<std::optional<bool>>(QWidget* parent)> confirmReset;
        std::function<QCoro::Task<std::optional<bool>>(QWidget* parent)> confirmSignOut;
        BridgeService* bridge = nullptr;

        // provision with the installation's deployment settings, logOutSession, Autostart, launchCliLogin,
        // createBackend, the modal Confirmation's questions and BridgeService::instance().
        static Dependencies standard();

    private:
        friend class SettingsWindow;
        static Dependencies withDefaults_(Dependencies dependencies);
    };

    // `settings` is the process's record; it must outlive the window, which edits it in place.
    explicit SettingsWindow(BridgeSettings& settings, QWidget* parent = nullptr);
    SettingsWindow(BridgeSettings& settings, Dependencies dependencies, QWidget* parent = nullptr);
    ~SettingsWindow() override;

    QSize sizeHint() const override { return {560, 760}; }

private:
    // `focus` names the input that takes the focus; by default the one that had it keeps it.
    void rebuild_(const QString& focus = QString());
    void showNotice_(const QString& text);
    // A field whose text is kept in `value`, so that the next rebuild shows it again.
    void bindField_(QLineEdit* edit, QString& value);

    // Sign-in screen.
    void buildLogin_(QVBoxLayout* column);
    QCoro::Task<void> login_();

    // Sign-outs that did not go through, on either screen: the AI account's, and sessions of sign-ins.
    void buildSignOutTrouble_(QVBoxLayout* column);
    QCoro::Task<void> retryOpenSessions_();

    // Dashboard.
    void buildDashboard_(QVBoxLayout* column);
    // The sign-out button asks first; a retry after a failed sign-out was asked for already.
    QCoro::Task<void> askAndLogout_();
    QCoro::Task<void> logout_();
    QCoro::Task<void> toggleBridge_();
    // Saves the screen, then starts the bridge with it; nothing starts when saving fails.
    QCoro::Task<void> saveAndStart_();
    QCoro::Task<void> restartBridge_();
    QCoro::Task<void> resetChat_();
    QCoro::Task<void> toggleAutostart_(bool on);

    // Backend block.
    void buildBackendBlock_(QVBoxLayout* column);
    void buildBackendFields_(QVBoxLayout* column);
    void buildTestResultBox_(QVBoxLayout* column);
    void applyFieldsToDraft_();
    // Whether the AI service on screen is another than `running`, the one the bridge runs with.
    bool differsFromRun_(const BridgeSettings& running);
    void changeBackend_(BackendKind kind);
    QCoro::Task<void> saveBackend_();
    // True once stored.
    QCoro::Task<bool> saveBackendQuietly_();
    QCoro::Task<void> testConnection_();
    QCoro::Task<void> cliLogin_();

    // Permissions of the Claude Code agent.
    void buildPermissionsSection_(QVBoxLayout* column);

    BridgeSettings& settings_;
    BridgeSettings draft_;
    Dependencies dependencies_;

    bool busy_ = false;
    std::optional<QString> error_;
    QString userField_;
    QString passwordField_;
    QString totpField_;
    bool needTotp_ = false;
    // Sessions of sign-ins whose logout failed; their tokens live here only, never stored.
    QList<OpenSession> openSessions_;
    bool endingSessions_ = false;
    bool signingOut_ = false;
    std::optional<QString> signOutError_;
    QString apiKeyField_;
    QString modelField_;
    QString workingDirField_;
    QString ollamaUrlField_;
    bool testing_ = false;
    std::optional<QString> testOk_;
    std::optional<QString> testError_;

    QScrollArea* scroll_;
    NoticeBar* notice_;
    QString focusName_; // the input that had the focus, to give it back after a rebuild
};

} // namespace zelvo
