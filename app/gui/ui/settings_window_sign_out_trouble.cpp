/*
 * Shows what is left over when signing out did not work, and lets the user try again. There are
 * two separate cases: the sign-out of the account failed, or sessions from sign-ins could not be
 * ended. The login form and the dashboard both add the boxes through buildSignOutTrouble_.
 * retryOpenSessions_ then goes through the open sessions one by one and keeps those that are
 * refused again.
 */
#include "gui/ui/settings_window.h"

#include "core/platform/platform_texts.h"
#include "core/settings/bridge_settings.h"
#include "gui/ui/ui_kit.h"

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace zelvo {
namespace {

// A red box with what went wrong and the button that tries again.
QPushButton* troubleBox(QVBoxLayout* column, const QString& name, const QString& text, const QString& action)
{
    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("signOutTrouble"));
    auto* inner = new QVBoxLayout(box);
    inner->setContentsMargins(12, 10, 12, 10);
    auto* label = new QLabel(text);
    // The name tells the parts of the two boxes apart: "openSession" gives "openSessionText" and
    // "openSessionButton", while the frames share one name.
    label->setObjectName(name + QStringLiteral("Text"));
    label->setTextFormat(Qt::PlainText); // reasons may quote the server
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    inner->addWidget(label);
    QPushButton* retry = ui::button(action, ui::ButtonKind::outlined, name + QStringLiteral("Button"));
    inner->addWidget(retry, 0, Qt::AlignLeft);
    column->addWidget(box);
    return retry;
}

// The list must not be empty, since last() needs an entry. With three sessions the text names the
// number 3 and the reason of the third.
QString openSessionsText(const QList<OpenSession>& sessions)
{
    const QString reason = sessions.last().refusal;
    const QString where = quoted(QStringLiteral("Sitzungen"));
    if (sessions.size() == 1)
        return QStringLiteral("Die Sitzung deiner Anmeldung konnte nicht abgemeldet werden (%1). Bis das gelingt, "
                              "bleibt ihr Zugang zu deinem Konto gültig — versuche es erneut oder melde sie in deiner "
                              "Matrix-App unter %2 ab.")
            .arg(reason, where);
    // Passing the values in one call fills the places in a single pass, so a "%3" inside the
    // server's reason stays as it is.
    return QStringLiteral("Die Sitzungen deiner letzten %1 Anmeldungen konnten nicht abgemeldet werden (zuletzt: %2). "
                          "Bis das gelingt, bleibt ihr Zugang zu deinem Konto gültig — versuche es erneut oder melde "
                          "sie in deiner Matrix-App unter %3 ab.")
        .arg(QString::number(sessions.size()), reason, where);
}

} // namespace

void SettingsWindow::buildSignOutTrouble_(QVBoxLayout* column)
{
    // Without an account in the record there is nothing left to sign out, so an old reason is not
    // shown.
    if (signOutError_ && settings_.isProvisioned()) {
        QPushButton* retry = troubleBox(column, QStringLiteral("signOutError"), *signOutError_,
                                        QStringLiteral("Erneut abmelden"));
        retry->setEnabled(!signingOut_);
        connect(retry, &QPushButton::clicked, this, [this] { logout_(); });
    }
    if (!openSessions_.isEmpty()) {
        QPushButton* retry = troubleBox(column, QStringLiteral("openSession"), openSessionsText(openSessions_),
                                        openSessions_.size() == 1 ? QStringLiteral("Sitzung abmelden")
                                                                  : QStringLiteral("Sitzungen abmelden"));
        if (endingSessions_)
            ui::showBusy(retry);
        connect(retry, &QPushButton::clicked, this, [this] { retryOpenSessions_(); });
    }
}

// Each session is matched by its token, so one a sign-in added meanwhile is neither lost nor doubled.
QCoro::Task<void> SettingsWindow::retryOpenSessions_()
{
    QPointer<SettingsWindow> self(this);
    if (endingSessions_ || openSessions_.isEmpty())
        co_return;
    // Set before the first wait, so a second click returns at once.
    endingSessions_ = true;
    rebuild_();
    // A copy, because openSessions_ may change during each wait. It also keeps the number of
    // sessions tried for the notice at the end.
    const QList<OpenSession> sessions = openSessions_;
    const auto logOut = dependencies_.logOutSession;
    for (const OpenSession& session : sessions) {
        // An empty result means the session has ended. If A ends and B is refused, A is removed
        // and B is replaced by the entry that came back.
        const std::optional<OpenSession> stillOpen = co_await logOut(session);
        if (!self)
            co_return;
        for (qsizetype i = 0; i < openSessions_.size(); ++i) {
            if (openSessions_[i].accessToken != session.accessToken)
                continue;
            if (stillOpen)
                openSessions_[i] = *stillOpen;
            else
                openSessions_.removeAt(i);
            // Leaving right after the change means the indexes shifted by removeAt are not used
            // again.
            break;
        }
    }
    endingSessions_ = false;
    // A session added by a sign-in meanwhile keeps the list filled and so holds the notice back.
    if (openSessions_.isEmpty())
        showNotice_(sessions.size() == 1 ? QStringLiteral("Sitzung abgemeldet.") : QStringLiteral("Sitzungen abgemeldet."));
    rebuild_();
}

} // namespace zelvo
