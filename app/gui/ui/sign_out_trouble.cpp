/*
 * Keeps two warning boxes, one for a failed sign-out and one for sessions that could not be ended.
 * Both are built once and start hidden; showSignOutFailure fills the first, while the second
 * follows OpenSessions through its changed signal. A retry of the sign-out is passed on as a
 * signal, whereas a retry of the sessions runs here and ends with a notice once none is left. The
 * widget hides itself when neither box is needed.
 */
#include "gui/ui/sign_out_trouble.h"

#include "core/platform/platform_texts.h"
#include "gui/ui/open_sessions.h"
#include "gui/ui/ui_kit.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace zelvo {
namespace {

// Needs at least one session, since last() reads an entry. With several open, the reason given is
// that of the last one.
QString openSessionsText(const QList<OpenSession>& sessions)
{
    const QString reason = sessions.last().refusal;
    const QString where = quoted(QStringLiteral("Sitzungen"));
    if (sessions.size() == 1)
        return QStringLiteral("Die Sitzung deiner Anmeldung konnte nicht abgemeldet werden (%1). Bis das gelingt, "
                              "bleibt ihr Zugang zu deinem Konto gültig — versuche es erneut oder melde sie in deiner "
                              "Matrix-App unter %2 ab.")
            .arg(reason, where);
    // The values go in with one call and a single pass, so a place marker inside the server's
    // reason is not filled in.
    return QStringLiteral("Die Sitzungen deiner letzten %1 Anmeldungen konnten nicht abgemeldet werden (zuletzt: %2). "
                          "Bis das gelingt, bleibt ihr Zugang zu deinem Konto gültig — versuche es erneut oder melde "
                          "sie in deiner Matrix-App unter %3 ab.")
        .arg(QString::number(sessions.size()), reason, where);
}

} // namespace

// The order counts: addBox_ adds to the layout set up by sectionColumn, and showSessions_ leads to
// a look at both frames. It is called once directly, because sessions may be open before the first
// changed signal.
SignOutTrouble::SignOutTrouble(OpenSessions& sessions, QWidget* parent)
    : QWidget(parent), sessions_(sessions)
{
    ui::sectionColumn(this);
    signOut_ = addBox_(QStringLiteral("signOutError"), QStringLiteral("Erneut abmelden"));
    connect(signOut_.retry, &QPushButton::clicked, this, &SignOutTrouble::signOutRetryRequested);
    openSessions_ = addBox_(QStringLiteral("openSession"), QString());
    connect(openSessions_.retry, &QPushButton::clicked, this, [this] { logOutSessionsAgain_(); });

    showSessions_();
    connect(&sessions, &OpenSessions::changed, this, &SignOutTrouble::showSessions_);
}

SignOutTrouble::Box SignOutTrouble::addBox_(const QString& name, const QString& action)
{
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("signOutTrouble"));
    auto* inner = new QVBoxLayout(frame);
    inner->setContentsMargins(12, 10, 12, 10);
    auto* text = new QLabel;
    text->setObjectName(name + QStringLiteral("Text"));
    text->setTextFormat(Qt::PlainText); // reasons may quote the server
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    inner->addWidget(text);
    QPushButton* retry = ui::button(action, ui::ButtonKind::outlined, name + QStringLiteral("Button"));
    inner->addWidget(retry, 0, Qt::AlignLeft);
    // Hidden explicitly, so the frame does not appear along with its parent and isHidden() holds
    // until there is something to show.
    frame->hide();
    layout()->addWidget(frame);
    return {frame, text, retry};
}

// No reason hides the box. During a retry the text can stay while the button is switched off.
void SignOutTrouble::showSignOutFailure(const std::optional<QString>& reason, bool retrying)
{
    signOut_.text->setText(reason.value_or(QString()));
    ui::enable(signOut_.retry, !retrying);
    signOut_.frame->setVisible(reason.has_value());
    showIfAnyBox_();
}

void SignOutTrouble::showSessions_()
{
    const QList<OpenSession>& sessions = sessions_.sessions();
    // openSessionsText needs an entry. With none left the old text stays, but the frame is hidden
    // below.
    if (!sessions.isEmpty())
        openSessions_.text->setText(openSessionsText(sessions));
    ui::setBusy(openSessions_.retry, sessions_.ending());
    // The label follows the number of sessions, but is left alone while they are being ended.
    if (!sessions_.ending())
        openSessions_.retry->setText(sessions.size() == 1 ? QStringLiteral("Sitzung abmelden")
                                                          : QStringLiteral("Sitzungen abmelden"));
    openSessions_.frame->setVisible(!sessions.isEmpty());
    showIfAnyBox_();
}

// Goes by isHidden, which tells whether a frame itself was hidden. isVisible would also be false
// while a parent is not on screen yet.
void SignOutTrouble::showIfAnyBox_()
{
    // Empty but shown, it would still take the column's spacing. Shown without a parent, it would
    // become a window of its own; within one it shows with it.
    if (signOut_.frame->isHidden() && openSessions_.frame->isHidden())
        hide();
    else if (parentWidget())
        show();
}

QCoro::Task<void> SignOutTrouble::logOutSessionsAgain_()
{
    const base::Lifeline::Witness alive = lifeline_.witness();
    const qsizetype tried = co_await sessions_.logOutAgain();
    // No notice when nothing was tried, nor while a session is still open, whether refused again
    // or added during the wait. alive is tested first, because sessions_ is a member and cannot be
    // read once the widget is gone.
    if (!alive || tried == 0 || !sessions_.isEmpty())
        co_return;
    Q_EMIT notice(tried == 1 ? QStringLiteral("Sitzung abgemeldet.") : QStringLiteral("Sitzungen abgemeldet."));
}

} // namespace zelvo
