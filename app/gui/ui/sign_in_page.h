#pragma once

#include "gui/ui/settings_window.h"

#include "base/lifeline.h"

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace zelvo {

class OpenSessions;

// The page of a window without an AI account: user name and password, and the code of the second
// factor once the server asks for it. A sign-in provisions the AI account into the settings record.
class SignInPage : public QWidget {
    Q_OBJECT
public:
    // `settings` is the process's record and `openSessions` the window's; both must outlive the page.
    SignInPage(BridgeSettings& settings, const SettingsWindow::Dependencies& dependencies, OpenSessions& openSessions,
               QWidget* parent = nullptr);

    // For the next sign-in after a sign-out: no error, no code step, password and code empty; the user
    // name stays.
    void startOver();

Q_SIGNALS:
    // The record holds an AI account now.
    void signedIn();
    void notice(const QString& text);

private:
    // Shows the form as the sign-in's state says: busy, at the code step, with an error.
    void showState_();
    QCoro::Task<void> login_();

    BridgeSettings& settings_;
    SettingsWindow::Dependencies dependencies_;
    OpenSessions& openSessions_;
    bool busy_ = false;
    bool needTotp_ = false;
    std::optional<QString> error_;

    QLineEdit* user_;
    QLineEdit* password_;
    QWidget* totpRow_;
    QLineEdit* totp_;
    QLabel* errorLine_;
    QPushButton* signIn_;
    base::Lifeline lifeline_;
};

} // namespace zelvo
