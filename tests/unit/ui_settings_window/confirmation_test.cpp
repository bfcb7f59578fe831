/*
 * Takes the two questions of the confirmation dialog through four ways of closing it, eight rounds
 * in one test. One table holds what the dialog must show, the other an action on the dialog and
 * the answer expected from it. A round starts the asking task, inspects the open dialog, lets the
 * action close it and then runs the task to its end for the answer.
 */
#include "gui/ui/confirmation.h"
#include "core/platform/platform_texts.h"

#include "run_task.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

using namespace zelvo;
using namespace zelvo::test;

namespace {

struct QuestionCase {
    const char* name;
    Confirmation::Question question;
    QString title;
    QString text;
    QString confirmLabel;
};

const QuestionCase questions[] = {
    {"ResetChat", Confirmation::resetChat(), "Chat zurücksetzen?",
     "Der bisherige KI-Chat wird verworfen und ein neuer, frisch verschlüsselter Chat angelegt. Alte, unlesbare "
     "Nachrichten ("
         + quoted("Verschlüsselte Nachricht")
         + ") verschwinden. Den alten Chat kannst du danach auf deinen Geräten einfach verlassen — er öffnet sich "
           "nicht mehr von selbst.",
     "Zurücksetzen"},
    {"SignOut", Confirmation::signOut(), "Abmelden?",
     "Die Brücke stoppt, und die Sitzung des KI-Kontos wird beendet. Die Schlüssel des verschlüsselten Chats auf "
     "diesem Computer werden gelöscht — frühere Nachrichten im Chat kann die KI danach nicht mehr lesen. Zum "
     "Weitermachen meldest du dich wieder mit deinem ZELVO-Konto an.",
     "Abmelden"},
};

struct AnswerCase {
    const char* name;
    std::function<void(Confirmation*)> act;
    // False for the cancel button, true for the confirming one, nullopt when Escape closes the
    // dialog without a choice.
    std::optional<bool> answer;
};

const AnswerCase answers[] = {
    {"Cancel", [](Confirmation* d) { d->findChild<QPushButton*>("confirmationCancel")->click(); }, false},
    {"Confirm", [](Confirmation* d) { d->findChild<QPushButton*>("confirmationYes")->click(); }, true},
    {"Escape", [](Confirmation* d) { QTest::keyClick(d, Qt::Key_Escape); }, std::nullopt},
    {"EnterDoesNotConfirm",
     [](Confirmation* d) {
         // A Return that confirmed would end the task with true and fail the round; Escape follows
         // because the task still needs an end.
         QTest::keyClick(d, Qt::Key_Return);
         QTest::keyClick(d, Qt::Key_Escape);
     },
     std::nullopt},
};

TEST(ConfirmationTest, EachQuestionAnswersAsTheUserClosesIt)
{
    for (const QuestionCase& q : questions) {
        for (const AnswerCase& a : answers) {
            SCOPED_TRACE(std::string(q.name) + "/" + a.name);
            QWidget parent;
            parent.show();
            // The dialog must exist before the task first suspends, since it is looked up here
            // without running the event loop.
            QCoro::Task<std::optional<bool>> asked = Confirmation::ask(&parent, q.question);
            auto* dialog = parent.findChild<Confirmation*>();
            ASSERT_NE(dialog, nullptr);
            EXPECT_TRUE(dialog->isVisible());
            EXPECT_TRUE(dialog->isModal());
            EXPECT_EQ(dialog->windowTitle(), q.title);
            EXPECT_EQ(dialog->findChild<QLabel*>("confirmationText")->text(), q.text);
            EXPECT_EQ(dialog->findChild<QPushButton*>("confirmationCancel")->text(), "Abbrechen");
            EXPECT_EQ(dialog->findChild<QPushButton*>("confirmationYes")->text(), q.confirmLabel);

            a.act(dialog);
            EXPECT_EQ(runTask(std::move(asked), std::chrono::seconds(10)), a.answer);
            // Carries out pending deleteLater calls while the parent still lives, so none spills
            // into the next round.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
}

} // namespace
