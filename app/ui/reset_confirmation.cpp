/*
 * Asks whether the chat should be replaced and hands the answer to a coroutine. Each button closes
 * the dialog with its own result code, which travels through the finished signal to the waiting
 * ask(), where it becomes true, false or no value. ask() creates the dialog and also disposes of
 * it.
 */
#include "ui/reset_confirmation.h"

#include "ui/theme.h"
#include "ui/ui_kit.h"
#include "platform/platform_texts.h"

#include <QCoroSignal>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace zelvo {

ResetConfirmation::ResetConfirmation(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("resetConfirmation"));
    setWindowTitle(QStringLiteral("Chat zurücksetzen?"));
    setModal(true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(22, 20, 22, 18);
    column->setSpacing(16);
    auto* heading = new QLabel(windowTitle());
    theme::scaleFont(heading, 1.25, QFont::Bold);
    column->addWidget(heading);
    auto* text = new QLabel(
        QStringLiteral("Der bisherige KI-Chat wird verworfen und ein neuer, frisch verschlüsselter Chat angelegt. "
                       "Alte, unlesbare Nachrichten (")
        + quoted(QStringLiteral("Verschlüsselte Nachricht"))
        + QStringLiteral(") verschwinden. Den alten Chat kannst du danach auf deinen Geräten einfach verlassen — er "
                         "öffnet sich nicht mehr von selbst."));
    text->setObjectName(QStringLiteral("resetConfirmationText"));
    text->setWordWrap(true);
    text->setMinimumWidth(380);
    column->addWidget(text);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    QPushButton* cancel = ui::button(QStringLiteral("Abbrechen"), ui::ButtonKind::text, QStringLiteral("cancelReset"));
    QPushButton* confirm =
        ui::button(QStringLiteral("Zurücksetzen"), ui::ButtonKind::primary, QStringLiteral("confirmReset"));
    // Enter must not confirm a destructive action by accident.
    cancel->setAutoDefault(false);
    confirm->setAutoDefault(false);
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    column->addLayout(buttons);
    // done() closes the dialog with this code. Since `no` is 3 and Escape yields Rejected, a click
    // on Abbrechen stays distinct from merely closing.
    connect(cancel, &QPushButton::clicked, this, [this] { done(no); });
    connect(confirm, &QPushButton::clicked, this, [this] { done(yes); });
    setStyleSheet(theme::styleSheet());
}

QCoro::Task<std::optional<bool>> ResetConfirmation::ask(QWidget* parent)
{
    // The guarded pointer turns null if the dialog is deleted during the wait, for instance
    // together with its parent.
    QPointer<ResetConfirmation> dialog = new ResetConfirmation(parent);
    dialog->open();
    const int answer = co_await qCoro(dialog.data(), &QDialog::finished);
    if (dialog)
        dialog->deleteLater();
    if (answer == noAnswer)
        co_return std::nullopt;
    // Only 2 or 3 from the buttons is expected here: 2 gives true, 3 gives false.
    co_return answer == yes;
}

} // namespace zelvo
