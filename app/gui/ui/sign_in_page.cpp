/*
 * Shows the sign-in form as a page of its own and brings the AI account into the settings record.
 * The widgets are created once; after that busy_, needTotp_ and error_ hold the state, and
 * showState_ brings the widgets in line with it. login_ reads the fields, waits for provision,
 * fills and saves the record and sorts the failures. It emits signedIn when the record holds an
 * account. Sessions reported as still open go to the shared OpenSessions, which the trouble box at
 * the top displays.
 */
#include "gui/ui/sign_in_page.h"

#include "common/errors.h"
#include "core/settings/bridge_settings.h"
#include "gui/ui/open_sessions.h"
#include "gui/ui/sign_out_trouble.h"
#include "gui/ui/ui_kit.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace zelvo {

// Creates all widgets, also those hidden at first, and ends with showState_, which touches the
// fields, the code row, the error line and the button and so needs them to exist.
SignInPage::SignInPage(BridgeSettings& settings, const SettingsWindow::Dependencies& dependencies,
                       OpenSessions& openSessions, QWidget* parent)
    : QWidget(parent), settings_(settings), dependencies_(dependencies), openSessions_(openSessions)
{
    setObjectName(QStringLiteral("screen"));
    setAttribute(Qt::WA_StyledBackground); // the style sheet's page background
    QVBoxLayout* column = ui::pageColumn(this);
    column->addWidget(ui::title(QStringLiteral("ZELVO AI Rivuvu")));
    column->addWidget(ui::subtitle(QStringLiteral("Mit deinem ZELVO-Konto anmelden")));
    auto* trouble = new SignOutTrouble(openSessions, this);
    connect(trouble, &SignOutTrouble::notice, this, &SignInPage::notice);
    column->addWidget(trouble);
    column->addSpacing(6);

    user_ = ui::field(column, QStringLiteral("Benutzername"), QStringLiteral("userField"));
    // Enter in the password and code fields signs in; in the user name field it does nothing.
    const auto submit = [this] {
        // login_ does not check busy_ itself, so this keeps a second attempt from starting while
        // one is waiting.
        if (!busy_)
            login_();
    };
    password_ = ui::field(column, QStringLiteral("Passwort"), QStringLiteral("passwordField"));
    password_->setEchoMode(QLineEdit::Password);
    connect(password_, &QLineEdit::returnPressed, this, submit);

    // The code's label and field show only at the code step.
    totpRow_ = new QWidget;
    totp_ = ui::field(ui::sectionColumn(totpRow_), QStringLiteral("2FA-Code (TOTP)"), QStringLiteral("totpField"));
    totp_->setInputMethodHints(Qt::ImhDigitsOnly);
    connect(totp_, &QLineEdit::returnPressed, this, submit);
    column->addWidget(totpRow_);

    errorLine_ = new QLabel;
    errorLine_->setObjectName(QStringLiteral("loginError"));
    errorLine_->setWordWrap(true);
    errorLine_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(errorLine_);

    // Left without a text, because the label depends on the step and is set in showState_.
    signIn_ = ui::button(QString(), ui::ButtonKind::primary, QStringLiteral("loginButton"));
    signIn_->setMinimumHeight(38);
    connect(signIn_, &QPushButton::clicked, this, submit);
    column->addSpacing(4);
    column->addWidget(signIn_);
    column->addSpacing(8);
    column->addWidget(ui::disclaimer());
    column->addStretch(1);
    showState_();
}

void SignInPage::startOver()
{
    // Changing the members alone would not show: the code row and the error line disappear with
    // the call of showState_ at the end.
    error_.reset();
    needTotp_ = false;
    password_->clear();
    totp_->clear();
    showState_();
}

void SignInPage::showState_()
{
    // While an attempt runs, the button's text is left to ui::setBusy. The label for the current
    // step is set once the page is idle, after the busy state has been taken off.
    ui::setBusy(signIn_, busy_);
    if (!busy_)
        signIn_->setText(needTotp_ ? QStringLiteral("Code bestätigen") : QStringLiteral("Anmelden"));
    for (QLineEdit* field : {user_, password_, totp_})
        ui::enable(field, !busy_);
    totpRow_->setVisible(needTotp_);
    errorLine_->setText(error_.value_or(QString()));
    errorLine_->setVisible(error_.has_value());
}

QCoro::Task<void> SignInPage::login_()
{
    // Tells after the wait whether the page still exists. Until that is checked, the code below
    // uses local variables and the settings reference, not members.
    const base::Lifeline::Witness alive = lifeline_.witness();
    BridgeSettings& settings = settings_;
    busy_ = true;
    error_.reset();
    showState_();

    // Name and code lose surrounding spaces, but the password goes out as typed, since spaces can
    // be part of it. Before the code step totpCode is nullopt, which says that no code was asked
    // for yet.
    const QString username = user_->text().trimmed();
    const QString password = password_->text();
    std::optional<QString> totpCode;
    if (needTotp_)
        totpCode = totp_->text().trimmed();
    // Copied, so the callable outlives the page if that is destroyed during the wait.
    const auto provision = dependencies_.provision;

    bool stored = false;
    bool codeAsked = false;
    std::exception_ptr failure;
    std::optional<OpenSession> openSession;
    try {
        const ProvisionResult result = co_await provision(username, password, totpCode);
        // Kept outside the try block: if the save below throws, this session must still reach
        // openSessions_.
        openSession = result.openSession;
        // The record is filled before it is saved. After a failed save the account is therefore in
        // memory, error_ holds the reason, and signedIn is still emitted.
        settings.parentUserId = result.parentUserId;
        settings.aiUserId = result.aiUserId;
        settings.aiAccessToken = result.accessToken;
        co_await settings.save();
        stored = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;

    if (openSession)
        openSessions_.add(*openSession);
    if (stored) {
        needTotp_ = false;
        password_->clear();
        totp_->clear();
    } else {
        // Rethrown to tell the failures apart by type. A request for a code opens the code step
        // without an error, while a wrong code shows one and stays at that step. The password
        // remains in its field for the next attempt.
        try {
            std::rethrow_exception(failure);
        } catch (const TotpRequiredException&) {
            needTotp_ = true;
            codeAsked = true;
        } catch (const TotpInvalidException&) {
            error_ = QStringLiteral("TOTP-Code ungültig");
        } catch (const ProvisionException& provisionFailure) {
            error_ = provisionFailure.message();
            if (provisionFailure.openSession)
                openSessions_.add(*provisionFailure.openSession);
        } catch (...) {
            error_ = errorText(std::current_exception());
        }
    }
    busy_ = false;
    showState_();
    // Has to follow showState_: the field was disabled during the wait, and a disabled widget does
    // not take the focus.
    if (codeAsked)
        totp_->setFocus(Qt::OtherFocusReason);
    // Also when only storing the record failed: the account is in it, and the dashboard shows it.
    if (settings.isProvisioned())
        Q_EMIT signedIn();
}

} // namespace zelvo
