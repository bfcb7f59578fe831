/*
 * Puts the question about resetting the chat before a simulated user and checks text and answer.
 * Each of the four parameters is one way of closing the dialog, run as a test of its own with a
 * fresh parent widget. The body starts the asking task, finds the dialog as a child of that
 * parent, plays the parameter's action and takes the task's result: false, true or no value.
 */
#include "ui/reset_confirmation.h"
#include "platform/platform_texts.h"

#include "run_task.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

using namespace zelvo;
using namespace zelvo::test;

namespace {

struct AnswerCase {
    const char* name;
    std::function<void(ResetConfirmation*)> act;
    std::optional<bool> answer;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AnswerCase; failures then print the name instead of the object's bytes.
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class ResetConfirmationTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ResetConfirmationTest, AnswersAsTheUserClosesIt)
{
    QWidget parent;
    parent.show();
    QCoro::Task<std::optional<bool>> asked = ResetConfirmation::ask(&parent);
    auto* dialog = parent.findChild<ResetConfirmation*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->isModal());
    EXPECT_EQ(dialog->windowTitle(), "Chat zurücksetzen?");
    EXPECT_EQ(dialog->findChild<QLabel*>("resetConfirmationText")->text(),
              "Der bisherige KI-Chat wird verworfen und ein neuer, frisch verschlüsselter Chat angelegt. Alte, "
              "unlesbare Nachrichten ("
                  + quoted("Verschlüsselte Nachricht")
                  + ") verschwinden. Den alten Chat kannst du danach auf deinen Geräten einfach verlassen — er öffnet "
                    "sich nicht mehr von selbst.");
    EXPECT_EQ(dialog->findChild<QPushButton*>("cancelReset")->text(), "Abbrechen");
    EXPECT_EQ(dialog->findChild<QPushButton*>("confirmReset")->text(), "Zurücksetzen");

    GetParam().act(dialog);
    EXPECT_EQ(runTask(std::move(asked), std::chrono::seconds(10)), GetParam().answer);
}

// The last argument builds the test names, such as
// Answers/ResetConfirmationTest.AnswersAsTheUserClosesIt/Escape; they must be unique and free of
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Answers, ResetConfirmationTest,
    ::testing::Values(
        AnswerCase{"Cancel", [](ResetConfirmation* d) { d->findChild<QPushButton*>("cancelReset")->click(); }, false},
        AnswerCase{"Reset", [](ResetConfirmation* d) { d->findChild<QPushButton*>("confirmReset")->click(); }, true},
        AnswerCase{"Escape", [](ResetConfirmation* d) { QTest::keyClick(d, Qt::Key_Escape); }, std::nullopt},
        AnswerCase{"EnterDoesNotConfirm",
                   [](ResetConfirmation* d) {
                       // Were Return to confirm, the result would be true; Escape supplies the
                       // close that ends the task.
                       QTest::keyClick(d, Qt::Key_Return);
                       QTest::keyClick(d, Qt::Key_Escape);
                   },
                   std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
