/*
 * Covers signing in and out through the settings window, from the typed name to the stored
 * identity and back. Scripted failures queue up in the fakes and are used one per attempt, a gate
 * holds an attempt in flight, and the recorded calls show what was sent. Results are read from the
 * widgets, the settings record and a keychain kept in memory. The full sign-out test also starts
 * the bridge and lets the logout reach a local HTTP server.
 */
#include "window_fixture.h"

#include "core/bridge/store_key.h"

#include "scripted_http_server.h"

#include <QStyle>

using namespace zelvo;
using namespace zelvo::test;

namespace {

using SignInTest = WindowTest;

// The name loses its outer blanks while the password is sent untouched: "  anna " becomes "anna",
// " geheim  " stays as it is. The identity then has to turn up in the record, the token in the
// keychain and the AI account's id in the stored JSON.
TEST_F(SignInTest, SendsTheTrimmedNameAndThePasswordAsTypedWithoutCodeThenShowsTheDashboard)
{
    open();
    EXPECT_EQ(textOf("loginButton"), "Anmelden");
    EXPECT_FALSE(shown("totpField"));
    type("userField", "  anna ");
    type("passwordField", " geheim  ");
    click("loginButton");

    ASSERT_EQ(fakes->signIns.size(), 1);
    EXPECT_EQ(fakes->signIns[0].username, "anna");
    EXPECT_EQ(fakes->signIns[0].password, " geheim  ");
    EXPECT_EQ(fakes->signIns[0].totpCode, std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return shown("bridgeButton"); }));
    EXPECT_EQ(textOf("aiUserId"), "@anna-ai:localhost");
    EXPECT_EQ(settings.parentUserId, "@anna:localhost");
    EXPECT_EQ(keychain.items.value("zelvo_bridge_ai_token"), "syt_ai_token");
    EXPECT_TRUE(storedJson().contains("\"aiUserId\":\"@anna-ai:localhost\"")) << storedJson().toStdString();
    EXPECT_EQ(bridge.current().state, BridgeState::stopped) << "signing in starts nothing";
}

TEST_F(SignInTest, WalksThroughTheCodeStep)
{
    // One entry per attempt: the first asks for a code, the second refuses it, the third fails
    // otherwise, and with the list used up the fourth succeeds.
    fakes->signInFailures = {std::make_exception_ptr(TotpRequiredException()),
                             std::make_exception_ptr(TotpInvalidException()),
                             std::make_exception_ptr(ProvisionException("Falsches Passwort"))};
    open();
    type("userField", "anna");
    type("passwordField", "geheim");
    click("loginButton");

    // The server asks for a code: the code field appears, without an error line.
    ASSERT_TRUE(waitUntil([&] { return shown("totpField"); }));
    EXPECT_EQ(textOf("loginButton"), "Code bestätigen");
    EXPECT_FALSE(shown("loginError"));
    EXPECT_EQ(window->focusWidget(), find("totpField"));
    EXPECT_EQ(field("totpField")->inputMethodHints() & Qt::ImhDigitsOnly, Qt::ImhDigitsOnly);

    // Enter in the empty code field sends an empty code, not the absence of one.
    QTest::keyClick(field("totpField"), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return shown("loginError"); }));
    ASSERT_EQ(fakes->signIns.size(), 2);
    // The optional must hold a string here: even an empty one compares unequal to the nullopt of
    // the first attempt.
    EXPECT_EQ(fakes->signIns[1].totpCode, QString(""));
    EXPECT_EQ(fakes->signIns[1].password, "geheim");
    EXPECT_EQ(textOf("loginError"), "TOTP-Code ungültig");

    // A rejected code stays in its field; any other failure keeps the code step.
    type("totpField", " 123456 ");
    // The code is trimmed for sending, " 123456 " to "123456", but the field keeps what was typed.
    click("loginButton");
    ASSERT_TRUE(waitUntil([&] { return textOf("loginError") == "Falsches Passwort"; }));
    EXPECT_EQ(fakes->signIns[2].totpCode, QString("123456"));
    EXPECT_TRUE(shown("totpField"));
    EXPECT_EQ(textOf("totpField"), " 123456 ");
    EXPECT_EQ(textOf("passwordField"), "geheim");
    EXPECT_EQ(textOf("loginButton"), "Code bestätigen");

    click("loginButton");
    ASSERT_TRUE(waitUntil([&] { return shown("bridgeButton"); }));
    EXPECT_EQ(fakes->signIns[3].totpCode, QString("123456"));
}

struct FailureCase {
    const char* name;
    std::function<void(WindowTest&, Fakes&, MemorySecureStore&)> arrange;
    QString shownText;
    bool dashboard; // the identity reached the record before the failure
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

// WithParamInterface adds the parameter alone; TestWithParam would bring in a second
// ::testing::Test base beside the one from WindowTest.
class SignInFailureTest : public WindowTest, public ::testing::WithParamInterface<FailureCase> {};

// Submits with Enter in the password field and then waits for either screen, because the case
// decides which comes up. A case that fails before an identity exists must leave the sign-in form
// ready for another attempt, without the code step.
TEST_P(SignInFailureTest, ShowsTheFailureInRedAndLetsTheUserTryAgain)
{
    GetParam().arrange(*this, *fakes, keychain);
    open();
    type("userField", "anna");
    type("passwordField", "geheim");
    QTest::keyClick(field("passwordField"), Qt::Key_Return);

    ASSERT_TRUE(waitUntil([&] { return shown("loginError") || shown("bridgeButton"); }));
    ASSERT_EQ(fakes->signIns.size(), 1);
    EXPECT_EQ(shown("bridgeButton"), GetParam().dashboard);
    if (GetParam().dashboard)
        return; // the error line belongs to the sign-in screen, which no longer shows
    EXPECT_EQ(textOf("loginError"), GetParam().shownText);
    QLabel* error = find<QLabel>("loginError");
    // Style colours reach the palette when the widget is polished, so this comes before reading
    // it.
    error->ensurePolished();
    const QColor color = error->palette().color(QPalette::WindowText);
    // Bounds instead of an exact shade: black text would fail on red, white text on green.
    EXPECT_GT(color.red(), 150);
    EXPECT_LT(color.green(), 80);
    EXPECT_FALSE(shown("totpField"));
    EXPECT_EQ(textOf("loginButton"), "Anmelden");
    EXPECT_TRUE(button("loginButton")->isEnabled());
    EXPECT_TRUE(field("passwordField")->isEnabled());
}

// A ProvisionException shows its bare text, a GeneralError gets "Exception: " in front. In the
// third case the sign-in works and the write of the settings item fails; its expected text is
// empty because the test returns before comparing it.
INSTANTIATE_TEST_SUITE_P(
    Failures, SignInFailureTest,
    ::testing::Values(
        FailureCase{"ServerMessage",
                    [](WindowTest&, Fakes& f, MemorySecureStore&) {
                        f.signInFailures = {std::make_exception_ptr(ProvisionException("Login fehlgeschlagen (429)"))};
                    },
                    "Login fehlgeschlagen (429)", false},
        FailureCase{"GeneralFailureWithItsTextForm",
                    [](WindowTest&, Fakes& f, MemorySecureStore&) {
                        f.signInFailures = {std::make_exception_ptr(GeneralError("Homeserver nicht konfiguriert"))};
                    },
                    "Exception: Homeserver nicht konfiguriert", false},
        FailureCase{"SavingTheIdentityFails",
                    [](WindowTest&, Fakes&, MemorySecureStore& k) { k.failingWrites << "zelvo_bridge_settings"; },
                    QString(), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignInTest, IgnoresEnterAndDisablesTheFormWhileSigningIn)
{
    open();
    type("userField", "anna");
    QTest::keyClick(field("userField"), Qt::Key_Return);
    EXPECT_TRUE(fakes->signIns.isEmpty()) << "Enter in the user name field does nothing";

    // The attempt is recorded before it waits at the gate, which is why the count is 1 while the
    // form is still busy.
    fakes->signInGate.closed = true;
    type("passwordField", "geheim");
    QTest::keyClick(field("passwordField"), Qt::Key_Return);
    ASSERT_EQ(fakes->signIns.size(), 1);
    EXPECT_FALSE(button("loginButton")->isEnabled());
    EXPECT_EQ(textOf("loginButton"), "");
    EXPECT_NE(find("loginButtonSpinner"), nullptr);
    EXPECT_FALSE(field("userField")->isEnabled());
    EXPECT_FALSE(field("passwordField")->isEnabled());

    // Both ways of submitting are tried again in flight; the count taken after the gate opens
    // shows that neither started a second attempt.
    QTest::keyClick(field("passwordField"), Qt::Key_Return);
    click("loginButton");
    fakes->signInGate.closed = false;
    ASSERT_TRUE(waitUntil([&] { return shown("bridgeButton"); }));
    EXPECT_EQ(fakes->signIns.size(), 1);
}

TEST_F(SignInTest, MasksThePasswordWithBullets)
{
    open();
    QLineEdit* password = field("passwordField");
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(password->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, password), 0x2022);
}

// Walks through a sign-out that fails and its retry that succeeds. The bridge is stopped already
// after the failure, but identity, token and store key stay until the server has answered the
// logout with 200.
TEST_F(SignInTest, SignOutStopsTheBridgeAndForgetsTheIdentityOnlyOnceTheServerConfirms)
{
    open();
    type("userField", "anna");
    type("passwordField", "geheim");
    click("loginButton");
    ASSERT_TRUE(waitUntil([&] { return shown("logoutButton"); }));
    settings.backend = BackendKind::ollama;
    settings.permDocker = true;
    runTask(bridge.start(settings)); // the homeserver is unreachable: the bridge ends in its error state
    ASSERT_EQ(bridge.current().state, BridgeState::error);
    // The failed start has left a store key behind, without which the later check that it is gone
    // would prove nothing.
    ASSERT_TRUE(keychain.items.contains(detail::storeKeyItem));

    // Unreachable: the token may still work, so nothing goes and the window says so.
    click("logoutButton");
    ASSERT_TRUE(waitUntil([&] { return shown("signOutErrorText"); }));
    EXPECT_TRUE(textOf("signOutErrorText").startsWith("Abmelden fehlgeschlagen: ")) << textOf("signOutErrorText").toStdString();
    EXPECT_TRUE(shown("logoutButton"));
    EXPECT_EQ(bridge.current().state, BridgeState::stopped);
    EXPECT_TRUE(settings.isProvisioned());
    EXPECT_EQ(keychain.items.value("zelvo_bridge_ai_token"), "syt_ai_token");
    EXPECT_TRUE(keychain.items.contains(detail::storeKeyItem));

    // One answer is queued and the address goes into the record before the click, so the retry
    // finds a server that answers.
    ScriptedHttpServer homeserver;
    homeserver.enqueue(ScriptedAnswer::json(200, "{}"));
    settings.homeserverUrl = homeserver.baseUrl();
    click("signOutErrorButton");
    EXPECT_EQ(fakes->signOutQuestions, 1) << "the retry was asked for already";
    ASSERT_TRUE(waitUntil([&] { return shown("loginButton"); }));
    ASSERT_EQ(homeserver.requests().size(), 1);
    EXPECT_EQ(homeserver.requests()[0].target, "/_matrix/client/v3/logout");
    EXPECT_EQ(homeserver.requests()[0].header("authorization").value_or(QByteArray()), QByteArray("Bearer syt_ai_token"));
    EXPECT_FALSE(shown("signOutErrorText"));
    // The name is kept for the next sign-in, the password is not.
    EXPECT_EQ(textOf("userField"), "anna");
    EXPECT_EQ(textOf("passwordField"), "");
    EXPECT_FALSE(shown("totpField"));
    EXPECT_FALSE(shown("loginError"));
    EXPECT_EQ(textOf("loginButton"), "Anmelden");
    EXPECT_FALSE(settings.isProvisioned());
    EXPECT_FALSE(keychain.items.contains("zelvo_bridge_ai_token"));
    EXPECT_TRUE(storedJson().contains("\"aiUserId\":null")) << storedJson().toStdString();
    EXPECT_TRUE(storedJson().contains("\"permDocker\":true")) << "sign-out keeps the backend settings";
    EXPECT_EQ(bridge.current().state, BridgeState::stopped);
    EXPECT_FALSE(keychain.items.contains(detail::storeKeyItem));
}

// Sessions of sign-ins whose logout failed pile up on the sign-in screen, none lost, until a retry ends them.
// Signing out destroys the AI account's session and the chat's keys here: anything but a yes keeps them.
TEST_F(SignInTest, SignOutAsksFirstAndAnythingButYesKeepsTheAccount)
{
    provisionSettings();
    open();
    // Cancelling gives false and closing the dialog gives no value; both count as a refusal.
    const std::optional<bool> declines[] = {false, std::nullopt};
    for (const std::optional<bool>& answer : declines) {
        fakes->signOutAnswer = answer;
        // Counted from the value before the click: the second pass waits for 1 to become 2 and
        // can't be satisfied by the question already answered.
        const int asked = fakes->signOutQuestions;
        click("logoutButton");
        ASSERT_TRUE(waitUntil([&] { return fakes->signOutQuestions == asked + 1; }));
        // Gives a sign-out wrongly begun the chance to show itself before the checks that nothing
        // happened.
        QCoreApplication::processEvents();
        EXPECT_TRUE(shown("logoutButton"));
        EXPECT_TRUE(button("logoutButton")->isEnabled());
        EXPECT_FALSE(shown("signOutErrorText"));
        EXPECT_TRUE(settings.isProvisioned());
        EXPECT_TRUE(keychain.operations.isEmpty()) << keychain.operations.join(", ").toStdString();
    }
}

// Two refused sign-ins each leave a session behind; one retry ends the second and keeps the first,
// another ends the first. The recorded tokens tell which session a logout was for.
TEST_F(SignInTest, SessionsLeftOpenByFailedSignInsAreKeptUntilLoggedOut)
{
    const auto refusedWithOpenSession = [](const QString& token, const QString& refusal) {
        ProvisionException error(QStringLiteral("Kein KI-Konto erlaubt"));
        error.openSession = OpenSession{{QStringLiteral("http://127.0.0.1:9"), QStringLiteral("gw")}, token, refusal};
        return std::make_exception_ptr(error);
    };
    fakes->signInFailures = {refusedWithOpenSession("syt_user_1", "der Server antwortete mit Status 503"),
                             refusedWithOpenSession("syt_user_2", "Zeitüberschreitung")};
    open();
    type("userField", "anna");
    type("passwordField", "geheim");
    click("loginButton");
    ASSERT_TRUE(waitUntil([&] { return shown("openSessionText"); }));
    EXPECT_EQ(textOf("loginError"), "Kein KI-Konto erlaubt");
    EXPECT_TRUE(textOf("openSessionText").contains("(der Server antwortete mit Status 503)"))
        << textOf("openSessionText").toStdString();
    EXPECT_EQ(textOf("openSessionButton"), "Sitzung abmelden");

    click("loginButton");
    ASSERT_TRUE(waitUntil([&] { return textOf("openSessionText").contains("Zeitüberschreitung"); }));
    // The wording follows the count: with two sessions the text gives the number and the button
    // turns plural.
    EXPECT_TRUE(textOf("openSessionText").contains("letzten 2 Anmeldungen")) << textOf("openSessionText").toStdString();
    EXPECT_EQ(textOf("openSessionButton"), "Sitzungen abmelden");
    // Both test tokens share the prefix syt_user, so one search covers them; open sessions must
    // reach neither the stored JSON nor the keychain.
    EXPECT_FALSE(storedJson().contains("syt_user"));
    for (const QString& value : keychain.items)
        EXPECT_FALSE(value.contains("syt_user"));

    // The first stays open, the second ends; the next retry asks only for the first.
    fakes->sessionRefusals = {"der Server antwortete mit Status 502"};
    click("openSessionButton");
    // The second logout can be recorded before the retry is over, so the spinner's going is
    // awaited too.
    ASSERT_TRUE(waitUntil([&] { return fakes->sessionLogouts.size() == 2 && !find("openSessionButtonSpinner"); }));
    EXPECT_EQ(fakes->sessionLogouts[0].accessToken, "syt_user_1");
    EXPECT_EQ(fakes->sessionLogouts[1].accessToken, "syt_user_2");
    EXPECT_TRUE(textOf("openSessionText").contains("Status 502")) << textOf("openSessionText").toStdString();
    EXPECT_EQ(textOf("openSessionButton"), "Sitzung abmelden");

    click("openSessionButton");
    ASSERT_TRUE(waitUntil([&] { return !shown("openSessionText"); }));
    ASSERT_EQ(fakes->sessionLogouts.size(), 3);
    EXPECT_EQ(fakes->sessionLogouts[2].accessToken, "syt_user_1");
    EXPECT_EQ(notice(), "Sitzung abgemeldet.");
}

} // namespace
