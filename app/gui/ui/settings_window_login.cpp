/*
 * Builds the sign-in form and carries out the sign-in. The form is drawn from busy_, needTotp_ and
 * error_, which login_ changes before it calls rebuild_(). A first attempt goes out without a
 * code; if one is required, needTotp_ adds the code field for another attempt. On success the ids
 * and the token of the account are written to the settings record and saved.
 */
#include "gui/ui/settings_window.h"

#include "core/settings/bridge_settings.h"
#include "gui/ui/ui_kit.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace zelvo {

void SettingsWindow::buildLogin_(QVBoxLayout* column)
{
    column->addWidget(ui::title(QStringLiteral("ZELVO AI Rivuvu")));
    column->addWidget(ui::subtitle(QStringLiteral("Mit deinem ZELVO-Konto anmelden")));
    buildSignOutTrouble_(column);
    column->addSpacing(6);

    QLineEdit* user = ui::field(column, QStringLiteral("Benutzername"), QStringLiteral("userField"));
    bindField_(user, userField_);
    user->setEnabled(!busy_);

    // Enter in the password and code fields signs in; in the user name field it does nothing.
    const auto submit = [this] {
        // login_ has no such check itself, so this is what keeps Enter or a click from starting a
        // second attempt while one is waiting.
        if (!busy_)
            login_();
    };
    QLineEdit* password = ui::field(column, QStringLiteral("Passwort"), QStringLiteral("passwordField"));
    password->setEchoMode(QLineEdit::Password);
    bindField_(password, passwordField_);
    password->setEnabled(!busy_);
    connect(password, &QLineEdit::returnPressed, this, submit);

    if (needTotp_) {
        QLineEdit* totp = ui::field(column, QStringLiteral("2FA-Code (TOTP)"), QStringLiteral("totpField"));
        // This guides on-screen keyboards and does not validate: letters from a hardware keyboard
        // still get in.
        totp->setInputMethodHints(Qt::ImhDigitsOnly);
        bindField_(totp, totpField_);
        totp->setEnabled(!busy_);
        connect(totp, &QLineEdit::returnPressed, this, submit);
    }

    if (error_) {
        auto* error = new QLabel(*error_);
        error->setObjectName(QStringLiteral("loginError"));
        error->setWordWrap(true);
        error->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(error);
    }

    QPushButton* signIn =
        ui::button(needTotp_ ? QStringLiteral("Code bestätigen") : QStringLiteral("Anmelden"), ui::ButtonKind::primary,
                   QStringLiteral("loginButton"));
    signIn->setMinimumHeight(38);
    if (busy_)
        ui::showBusy(signIn);
    connect(signIn, &QPushButton::clicked, this, submit);
    column->addSpacing(4);
    column->addWidget(signIn);
    column->addSpacing(8);
    column->addWidget(ui::disclaimer());
}

QCoro::Task<void> SettingsWindow::login_()
{
    QPointer<SettingsWindow> self(this);
    BridgeSettings& settings = settings_;
    busy_ = true;
    error_.reset();
    rebuild_();

    // The password is passed on exactly as typed, since spaces can be part of it. totpCode stays
    // nullopt before the code step; an empty string instead means that the step was shown and
    // nothing was entered.
    const QString username = userField_.trimmed();
    const QString password = passwordField_;
    std::optional<QString> totpCode;
    if (needTotp_)
        totpCode = totpField_.trimmed();
    const auto provision = dependencies_.provision;

    bool signedIn = false;
    QString focus;
    std::exception_ptr failure;
    std::optional<OpenSession> openSession;
    try {
        const ProvisionResult result = co_await provision(username, password, totpCode);
        // Kept in a variable outside the try block, so it is not lost if the save below throws.
        openSession = result.openSession;
        settings.parentUserId = result.parentUserId;
        settings.aiUserId = result.aiUserId;
        settings.aiAccessToken = result.accessToken;
        co_await settings.save();
        signedIn = true;
    } catch (...) {
        failure = std::current_exception();
    }
    // The record was filled through the local reference, so an account that arrived after the
    // window closed is still kept.
    if (!self)
        co_return;

    // The session comes either from the result or, further down, from the ProvisionException. When
    // provision throws, openSession is still empty, so nothing is added twice.
    if (openSession)
        openSessions_.append(*openSession);
    if (signedIn) {
        needTotp_ = false;
        passwordField_.clear();
        totpField_.clear();
    } else {
        // Rethrown to sort the failure by its type. A request for a code is no error: error_ stays
        // empty and the focus goes to the code field. The password is kept for the next attempt.
        try {
            std::rethrow_exception(failure);
        } catch (const TotpRequiredException&) {
            needTotp_ = true;
            focus = QStringLiteral("totpField");
        } catch (const TotpInvalidException&) {
            error_ = QStringLiteral("TOTP-Code ungültig");
        } catch (const ProvisionException& provisionFailure) {
            error_ = provisionFailure.message();
            if (provisionFailure.openSession)
                openSessions_.append(*provisionFailure.openSession);
        } catch (...) {
            error_ = errorText(std::current_exception());
        }
    }
    busy_ = false;
    rebuild_(focus);
}

} // namespace zelvo
