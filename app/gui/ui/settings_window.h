#pragma once

#include "core/backends/backend.h"
#include "core/backends/cli_info.h"
#include "core/provisioning/provisioning.h"
#include "core/settings/bridge_settings.h"

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QScrollArea;

namespace zelvo {

class BridgeService;
class DashboardPage;
class NoticeBar;
class OpenSessions;
class SignInPage;
class VerificationPanel;

// The program's one window: the sign-in page until the settings record holds an AI account, then the
// dashboard, in a scroll area under the notices of both. Both pages live as long as the window, the
// one not shown out of it, so that it keeps what it holds (the name typed, the unsaved AI service) for
// its next turn. The window holds the sessions of sign-ins left open, which both pages show, and above
// the pages, whatever is scrolled, the owner's emoji verification while it is there.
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
    // The sign-in page until the record holds an AI account, then the dashboard.
    void showPageForRecord_();
    void showPage_(QWidget* page);

    BridgeSettings& settings_;
    Dependencies dependencies_;
    OpenSessions* openSessions_;
    // The parent of the page not on screen: out of the window, where no search for a widget finds it.
    std::unique_ptr<QWidget> parking_;
    SignInPage* signIn_;
    DashboardPage* dashboard_;
    VerificationPanel* verification_;
    QScrollArea* scroll_;
    NoticeBar* notice_;
};

} // namespace zelvo
