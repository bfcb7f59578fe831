#include "window_fixture.h"

#include <QApplication>
#include <QComboBox>
#include <QPointer>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// The dashboard's parts follow what concerns them; what the user is typing in the AI service stays,
// with the focus and the cursor.
class DashboardPageTest : public WindowTest {
protected:
    void SetUp() override { provisionSettings(); }
};

TEST_F(DashboardPageTest, AStatusChangeLeavesTheAiServiceAsTyped)
{
    settings.backend = BackendKind::openAi;
    open();
    QApplication::setActiveWindow(window.get());
    const QPointer<QLineEdit> key = field("apiKeyField");
    key->setFocus();
    QTest::keyClicks(key, "sk-unsaved");
    key->setCursorPosition(2);

    runTask(bridge.start(settings)); // the homeserver is unreachable: the bridge ends in its error state
    ASSERT_TRUE(waitUntil([&] { return textOf("statusLabel") == "Fehler"; }));
    EXPECT_EQ(textOf("bridgeButton"), "Starten");
    EXPECT_EQ(field("apiKeyField"), key) << "the field was made anew";
    EXPECT_EQ(textOf("apiKeyField"), "sk-unsaved");
    EXPECT_EQ(window->focusWidget(), key);
    EXPECT_EQ(key->cursorPosition(), 2);
    EXPECT_EQ(settings.openAiKey, std::nullopt);
}

TEST_F(DashboardPageTest, AFailedSignOutShowsItsBoxAndLeavesTheAiServiceAsTyped)
{
    settings.backend = BackendKind::ollama;
    open();
    const QPointer<QLineEdit> model = field("modelField");
    type("modelField", "qwen3");

    click("logoutButton"); // the homeserver is unreachable: the logout fails
    ASSERT_TRUE(waitUntil([&] { return shown("signOutErrorText"); }));
    EXPECT_TRUE(textOf("signOutErrorText").startsWith("Abmelden fehlgeschlagen: "));
    EXPECT_EQ(textOf("logoutButton"), "Abmelden");
    EXPECT_TRUE(button("logoutButton")->isEnabled());
    EXPECT_EQ(find("logoutButtonSpinner"), nullptr);
    EXPECT_EQ(field("modelField"), model);
    EXPECT_EQ(textOf("modelField"), "qwen3");
    EXPECT_EQ(find<QComboBox>("backendCombo")->currentData().toInt(), int(BackendKind::ollama));
}

} // namespace
