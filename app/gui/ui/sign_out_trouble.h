#pragma once

#include "base/lifeline.h"

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include <optional>

class QFrame;
class QLabel;
class QPushButton;

namespace zelvo {

class OpenSessions;

// Sign-outs that did not go through, each in a red box with what went wrong and the button that tries
// again: the AI account's, which only the dashboard has, and the sessions of sign-ins, on both pages.
// Hidden while there is neither.
class SignOutTrouble : public QWidget {
    Q_OBJECT
public:
    explicit SignOutTrouble(OpenSessions& sessions, QWidget* parent = nullptr);

    // Why the AI account's sign-out failed, none when it did not; its retry waits while `retrying`.
    void showSignOutFailure(const std::optional<QString>& reason, bool retrying);

Q_SIGNALS:
    void signOutRetryRequested();
    void notice(const QString& text);

private:
    struct Box {
        QFrame* frame;
        QLabel* text;
        QPushButton* retry;
    };
    Box addBox_(const QString& name, const QString& action);
    void showSessions_();
    void showIfAnyBox_();
    QCoro::Task<void> logOutSessionsAgain_();

    OpenSessions& sessions_;
    Box signOut_;
    Box openSessions_;
    base::Lifeline lifeline_;
};

} // namespace zelvo
