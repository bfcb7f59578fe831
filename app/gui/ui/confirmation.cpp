/*
 * Asks a yes-or-no question in a modal dialog and hands the answer to the awaiting coroutine. The
 * two factory functions supply the texts, the constructor lays them out, and ask() opens the
 * dialog and turns its result code into an optional. Each button closes the dialog with its own
 * code, which keeps a pressed "Abbrechen" distinct from a dialog that was merely dismissed.
 */
#include "gui/ui/confirmation.h"

#include "gui/ui/theme.h"
#include "gui/ui/ui_kit.h"
#include "core/platform/platform_texts.h"

#include <QCoroSignal>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace zelvo {

Confirmation::Question Confirmation::resetChat()
{
    return {QStringLiteral("Chat zurücksetzen?"),
            QStringLiteral("Der bisherige KI-Chat wird verworfen und ein neuer, frisch verschlüsselter Chat angelegt. "
                           "Alte, unlesbare Nachrichten (")
                + quoted(QStringLiteral("Verschlüsselte Nachricht"))
                + QStringLiteral(") verschwinden. Den alten Chat kannst du danach auf deinen Geräten einfach "
                                 "verlassen — er öffnet sich nicht mehr von selbst."),
            QStringLiteral("Zurücksetzen")};
}

Confirmation::Question Confirmation::signOut()
{
    return {QStringLiteral("Abmelden?"),
            QStringLiteral("Die Brücke stoppt, und die Sitzung des KI-Kontos wird beendet. Die Schlüssel des "
                           "verschlüsselten Chats auf diesem Computer werden gelöscht — frühere Nachrichten im Chat "
                           "kann die KI danach nicht mehr lesen. Zum Weitermachen meldest du dich wieder mit deinem "
                           "ZELVO-Konto an."),
            QStringLiteral("Abmelden")};
}

Confirmation::Confirmation(QWidget* parent, const Question& question) : QDialog(parent)
{
    setObjectName(QStringLiteral("confirmation"));
    setWindowTitle(question.title);
    setModal(true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(22, 20, 22, 18);
    column->setSpacing(16);
    auto* heading = new QLabel(question.title);
    theme::scaleFont(heading, 1.25, QFont::Bold);
    column->addWidget(heading);
    auto* text = new QLabel(question.text);
    text->setObjectName(QStringLiteral("confirmationText"));
    text->setWordWrap(true);
    text->setMinimumWidth(380);
    column->addWidget(text);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    QPushButton* cancel =
        ui::button(QStringLiteral("Abbrechen"), ui::ButtonKind::text, QStringLiteral("confirmationCancel"));
    QPushButton* confirm = ui::button(question.confirmLabel, ui::ButtonKind::primary, QStringLiteral("confirmationYes"));
    // Enter must not confirm a destructive action by accident.
    cancel->setAutoDefault(false);
    // Both buttons need this, since a push button in a QDialog is auto-default from the start and
    // would otherwise take Enter.
    confirm->setAutoDefault(false);
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    column->addLayout(buttons);
    // The codes 2 and 3 lie outside QDialog's Rejected (0) and Accepted (1); Escape rejects with
    // 0, so it cannot be taken for either button.
    connect(cancel, &QPushButton::clicked, this, [this] { done(no); });
    connect(confirm, &QPushButton::clicked, this, [this] { done(yes); });
    setStyleSheet(theme::styleSheet());
}

QCoro::Task<std::optional<bool>> Confirmation::ask(QWidget* parent, Question question)
{
    // The parent may delete the dialog while the answer is awaited, so the pointer is guarded and
    // checked again after the wait.
    QPointer<Confirmation> dialog = new Confirmation(parent, question);
    dialog->open();
    const int answer = co_await qCoro(dialog.data(), &QDialog::finished);
    if (dialog)
        dialog->deleteLater();
    // 0 becomes nullopt, 3 false and 2 true; a caller that goes ahead only on true treats the
    // first two alike.
    if (answer == noAnswer)
        co_return std::nullopt;
    co_return answer == yes;
}

} // namespace zelvo
