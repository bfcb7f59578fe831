#include "window_fixture.h"

#include "scripted_http_server.h"

#include <QComboBox>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// The window shows one page at a time: the other one is out of the window and holds what it held.
class WindowPagesTest : public WindowTest {
protected:
    void signIn()
    {
        type("userField", "anna");
        type("passwordField", "geheim");
        click("loginButton");
        ASSERT_TRUE(waitUntil([&] { return shown("bridgeButton"); }));
    }
    // Signs out at a homeserver that confirms the logout.
    void signOut()
    {
        ScriptedHttpServer homeserver;
        homeserver.enqueue(ScriptedAnswer::json(200, "{}"));
        settings.homeserverUrl = homeserver.baseUrl();
        click("logoutButton");
        ASSERT_TRUE(waitUntil([&] { return shown("loginButton"); }));
        ASSERT_FALSE(settings.isProvisioned());
    }
};

TEST_F(WindowPagesTest, ThePageNotShownIsOutOfTheWindowAndKeepsTheUnsavedAiService)
{
    open();
    signIn();
    EXPECT_EQ(find("userField"), nullptr);
    chooseBackend(BackendKind::ollama);
    type("modelField", " qwen3 ");

    signOut();
    EXPECT_EQ(find("backendCombo"), nullptr);
    EXPECT_EQ(textOf("userField"), "anna");

    signIn();
    EXPECT_EQ(find<QComboBox>("backendCombo")->currentData().toInt(), int(BackendKind::ollama));
    EXPECT_EQ(textOf("modelField"), " qwen3 ");
    EXPECT_EQ(settings.backend, BackendKind::claudeCli) << "never saved";
}

// A sign-in whose record could not be stored shows the dashboard with its error still on the sign-in
// page; after the sign-out that page starts over with the name alone.
TEST_F(WindowPagesTest, AfterASignOutTheSignInStartsOverWithTheNameAlone)
{
    fakes->signInFailures = {std::make_exception_ptr(TotpRequiredException())};
    keychain.failingWrites << "zelvo_bridge_settings";
    open();
    type("userField", "anna");
    type("passwordField", "geheim");
    click("loginButton");
    ASSERT_TRUE(waitUntil([&] { return shown("totpField"); }));
    type("totpField", "123456");
    click("loginButton");
    ASSERT_TRUE(waitUntil([&] { return shown("bridgeButton"); }));
    ASSERT_TRUE(settings.isProvisioned());

    keychain.failingWrites.clear();
    signOut();
    EXPECT_EQ(textOf("userField"), "anna");
    EXPECT_EQ(textOf("passwordField"), "");
    EXPECT_FALSE(shown("totpField"));
    EXPECT_EQ(textOf("totpField"), "");
    EXPECT_FALSE(shown("loginError"));
    EXPECT_EQ(textOf("loginButton"), "Anmelden");
}

} // namespace
