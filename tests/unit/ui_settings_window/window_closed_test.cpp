#include "window_fixture.h"

#include "fake_verifier.h"
#include "scripted_http_server.h"

#include <QCoreApplication>
#include <QSignalSpy>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// Actions of the window that wait for the world outside it, each at a gate of its own.
enum class Waiting {
    signIn,
    connectionTest,
    agentLogIn,
    failingAutostart,
    signOutQuestion,
    signOut,
    sessionLogouts,
    save,
    verificationRequest
};

struct ClosedCase {
    const char* name;
    Waiting waiting;
    // What the call it waited for still does once let go: a save under way completes.
    QStringList stillDone;

    friend void PrintTo(const ClosedCase& c, std::ostream* out) { *out << c.name; }
};

// The window is closed for good (the program quits, the tray drops it) while one of its actions
// waits. Once the wait ends, the action must touch nothing of the window (ASan reports a page that
// was) and ask nothing more of the world outside than what it waited for still does.
class WindowClosedTest : public WindowTest, public ::testing::WithParamInterface<ClosedCase> {
protected:
    // Opens the window as the action needs it and starts the action, held at the gate returned.
    Gate& startHeld(Waiting waiting)
    {
        switch (waiting) {
        case Waiting::signIn:
            // Refused with a code step: nothing is stored, all that follows is the page's own.
            fakes->signInFailures = {std::make_exception_ptr(TotpRequiredException())};
            fakes->signInGate.closed = true;
            open();
            type("userField", "anna");
            type("passwordField", "geheim");
            click("loginButton");
            return fakes->signInGate;
        case Waiting::connectionTest:
            provisionSettings();
            fakes->verifyGate.closed = true;
            open();
            click("testButton");
            return fakes->verifyGate;
        case Waiting::agentLogIn:
            provisionSettings();
            settings.backend = BackendKind::claudeCli;
            fakes->cliLoginGate.closed = true;
            open();
            click("cliLoginButton");
            return fakes->cliLoginGate;
        case Waiting::failingAutostart:
            // A failure would be told and the switch turned back, and the record saved again.
            provisionSettings();
            fakes->autostartFailure = std::make_exception_ptr(GeneralError(QStringLiteral("kein Zugriff")));
            fakes->autostartGate.closed = true;
            open();
            click("autostartSwitch");
            return fakes->autostartGate;
        case Waiting::signOutQuestion:
            // Answered yes, the sign-out would stop the bridge and log the account out.
            provisionSettings();
            fakes->questionGate.closed = true;
            open();
            click("logoutButton");
            return fakes->questionGate;
        case Waiting::signOut:
            // The homeserver confirms the logout; the record is cleared, and the window waits for the
            // keychain to take it.
            homeserver.enqueue(ScriptedAnswer::json(200, "{}"));
            settings.homeserverUrl = homeserver.baseUrl();
            provisionSettings();
            keychain.writeGate.closed = true;
            open();
            click("logoutButton");
            return keychain.writeGate;
        case Waiting::sessionLogouts:
            // The second session would be logged out after the first.
            fakes->signInFailures = {refusedWithOpenSession("syt_user_1"), refusedWithOpenSession("syt_user_2")};
            open();
            type("userField", "anna");
            type("passwordField", "geheim");
            click("loginButton");
            click("loginButton");
            EXPECT_TRUE(waitUntil([&] { return textOf("openSessionText").contains("letzten 2 Anmeldungen"); }));
            fakes->sessionLogoutGate.closed = true;
            click("openSessionButton");
            return fakes->sessionLogoutGate;
        case Waiting::save:
            provisionSettings();
            keychain.writeGate.closed = true;
            open();
            chooseBackend(BackendKind::ollama);
            click("saveButton");
            return keychain.writeGate;
        case Waiting::verificationRequest:
            // Refused, the request would be told of in the notice.
            provisionSettings();
            bridge.ownerVerification().attach(verifier, *settings.parentUserId,
                                              [] { return std::optional(QStringLiteral("!chat:localhost")); });
            verifier.requestFailure = std::make_exception_ptr(GeneralError(QStringLiteral("abgelehnt")));
            verifier.requestGate.closed = true;
            open();
            click("verifyOwnerButton");
            return verifier.requestGate;
        }
        throw std::logic_error("unknown action");
    }

    static std::exception_ptr refusedWithOpenSession(const QString& token)
    {
        ProvisionException error(QStringLiteral("Kein KI-Konto erlaubt"));
        error.openSession = OpenSession{{QStringLiteral("http://127.0.0.1:9"), QStringLiteral("gw")}, token,
                                        QStringLiteral("Zeitüberschreitung")};
        return std::make_exception_ptr(error);
    }

    // What the window has asked of the world outside it so far, the keychain's part last.
    QStringList outsideCalls() const
    {
        QStringList calls;
        for (const Fakes::SignIn& signIn : fakes->signIns)
            calls << "sign-in " + signIn.username;
        for (const OpenSession& session : fakes->sessionLogouts)
            calls << "session logout " + session.accessToken;
        for (const QString& call : fakes->autostartCalls)
            calls << "autostart " + call;
        for (const auto& [command, workingDir] : fakes->cliLogins)
            calls << "agent log-in " + command;
        for (const BackendKind kind : fakes->backendsBuilt)
            calls << "backend " + BackendKindLabel::id(kind);
        calls << QStringLiteral("questions %1 %2").arg(fakes->confirmations).arg(fakes->signOutQuestions);
        calls << QStringLiteral("bridge statuses %1").arg(bridgeStatuses.count());
        return calls + verifier.calls + keychain.operations;
    }

    void TearDown() override
    {
        bridge.ownerVerification().detach();
        WindowTest::TearDown();
    }

    FakeVerifier verifier;
    QSignalSpy bridgeStatuses{&bridge, &BridgeService::statusChanged};
    ScriptedHttpServer homeserver;
};

TEST_P(WindowClosedTest, AnActionWhoseWindowClosedWhileItWaitedDoesNothingMore)
{
    Gate& gate = startHeld(GetParam().waiting);
    ASSERT_TRUE(waitUntil([&] { return gate.held == 1; })) << "the action never waited at its gate";
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const QStringList before = outsideCalls();

    gate.closed = false;
    ASSERT_TRUE(waitUntil([&] { return gate.held == 0; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(outsideCalls(), before + GetParam().stillDone);
}

INSTANTIATE_TEST_SUITE_P(
    Actions, WindowClosedTest,
    ::testing::Values(ClosedCase{"signIn", Waiting::signIn, {}},
                      ClosedCase{"connectionTest", Waiting::connectionTest, {}},
                      ClosedCase{"agentLogIn", Waiting::agentLogIn, {}},
                      ClosedCase{"failingAutostart", Waiting::failingAutostart, {}},
                      ClosedCase{"signOutQuestion", Waiting::signOutQuestion, {}},
                      ClosedCase{"signOut", Waiting::signOut,
                                 {"remove zelvo_bridge_anthropic_key", "remove zelvo_bridge_openai_key",
                                  "remove zelvo_bridge_gemini_key"}},
                      ClosedCase{"sessionLogouts", Waiting::sessionLogouts, {}},
                      ClosedCase{"save", Waiting::save,
                                 {"write zelvo_bridge_ai_token", "remove zelvo_bridge_anthropic_key",
                                  "remove zelvo_bridge_openai_key", "remove zelvo_bridge_gemini_key"}},
                      ClosedCase{"verificationRequest", Waiting::verificationRequest, {}}),
    [](const ::testing::TestParamInfo<ClosedCase>& info) { return std::string(info.param.name); });

} // namespace
