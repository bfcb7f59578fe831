/*
 * Renders screens of the settings window and single status cards into PNG files in a directory
 * fixed at build time. Each test brings its widget into a state, with fakes supplying sign-in and
 * backend results, and then grabs it. One helper stretches the window to its content before the
 * picture, while the verification test grabs at a set size. Looks are not compared: the checks
 * cover reaching the state and a file that can be read back.
 */
#include "window_fixture.h"

#include "core/platform/platform_texts.h"
#include "fake_verifier.h"
#include "scoped_env.h"
#include "gui/ui/status_card.h"

#include <QDir>
#include <QScrollArea>
#include <QTemporaryDir>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// Writes pictures of the window's screens for review and for the documentation.
class ScreenshotTest : public WindowTest {
protected:
    static QString directory() { return QStringLiteral(ZELVO_SCREENSHOT_DIR); }

    // The whole screen, however long: the window grows to the height its content asks for.
    void save(const QString& name)
    {
        // Pending layout work runs first, or the height would be measured on a stale screen; the
        // second round lets the resize take effect before the grab.
        QCoreApplication::processEvents();
        auto* scroll = window->findChild<QScrollArea*>("screenScroll");
        const int height = scroll->widget()->heightForWidth(window->width());
        // Content needing 900 gives a window 900 high, content needing 500 gives 640; a widget
        // without a height for width answers -1 and also ends at 640.
        window->resize(window->width(), std::max(height, 640));
        QCoreApplication::processEvents();
        write(window->grab(), name);
    }

    static void write(const QPixmap& pixmap, const QString& name)
    {
        // A failed ASSERT leaves this helper but not the calling test, which goes on to its next
        // step.
        ASSERT_TRUE(QDir().mkpath(directory()));
        const QString path = directory() + '/' + name + QStringLiteral(".png");
        ASSERT_TRUE(pixmap.save(path)) << path.toStdString();
        // An unreadable file loads as a null image of height 0 and fails here too; the status
        // cards, sized 50 high, are above the limit.
        EXPECT_GT(QImage(path).height(), 40);
    }
};

TEST_F(ScreenshotTest, SignIn)
{
    open();
    type("userField", "anna");
    type("passwordField", "geheim");
    save("sign_in");

    // The closed gate holds the sign-in in flight, so the busy form stays for the picture; the
    // exception raised afterwards brings up the code field.
    fakes->signInGate.closed = true;
    fakes->signInFailures = {std::make_exception_ptr(TotpRequiredException())};
    click("loginButton");
    save("sign_in_busy");
    fakes->signInGate.closed = false;
    ASSERT_TRUE(waitUntil([&] { return shown("totpField"); }));

    fakes->signInFailures = {std::make_exception_ptr(TotpInvalidException())};
    type("totpField", "123465");
    click("loginButton");
    ASSERT_TRUE(waitUntil([&] { return shown("loginError"); }));
    save("sign_in_totp_error");
}

TEST_F(ScreenshotTest, Dashboards)
{
    // The agent hint names the profile of the login shell: that of a fresh account with bash.
    test::ScopedEnv env;
    // Removes its directory when destroyed, so it has to live as long as HOME points there.
    QTemporaryDir home;
    env.set("HOME", home.path().toUtf8());
    env.set("SHELL", QByteArray("/bin/bash"));
    provisionSettings();
    settings.workingDir = QDir(exampleWorkingDir()).filePath("zelvo");
    settings.permWeb = true;
    settings.permFiles = true;
    open();
    save("dashboard_claude_code");

    chooseBackend(BackendKind::openAi);
    type("apiKeyField", "sk-proj-4711");
    click("testButton");
    ASSERT_TRUE(waitUntil([&] { return shown("testResultBox"); }));
    save("dashboard_openai_tested");

    fakes->verifyFailure = std::make_exception_ptr(BackendError(
        "Ollama nicht erreichbar unter http://localhost:11434. Läuft Ollama? (App starten oder "
        + quoted("ollama serve") + ")"));
    chooseBackend(BackendKind::ollama);
    click("testButton");
    ASSERT_TRUE(waitUntil([&] { return shown("testResultBox"); }));
    save("dashboard_ollama_failed");
}

// The emoji screen as it comes up: the window at the size the program gives it, the panel above the
// dashboard.
TEST_F(ScreenshotTest, Verification)
{
    FakeVerifier verifier;
    bridge.ownerVerification().attach(verifier, QStringLiteral("@anna:localhost"),
                                      [] { return std::optional(QStringLiteral("!chat:localhost")); });
    provisionSettings();
    open();
    window->resize(460, 720);
    // The bridge runs, as it does whenever the owner verifies.
    window->findChild<StatusCard*>()->showStatus(
        {BridgeState::running, QStringLiteral("Ende-zu-Ende verschlüsselt"), QDateTime::currentDateTime()});
    verifier.ownerAsks();
    verifier.showCode(FakeVerifier::emojiCode({4, 14, 34, 63, 22, 49, 10}));
    QCoreApplication::processEvents();
    write(window->grab(), "verification_comparing");

    verifier.trust = matrix::IdentityTrust::verified;
    click("matchButton");
    verifier.finish();
    for (int round = 0; round < 3; ++round) // the row of the owner's trust settles in the page's layout
        QCoreApplication::processEvents();
    write(window->grab(), "verification_done");
    // The verifier is local while the bridge belongs to the fixture, so the two are parted before
    // the verifier goes out of scope.
    bridge.ownerVerification().detach();
}

TEST_F(ScreenshotTest, StatusCards)
{
    StatusCard card(bridge);
    card.resize(520, 50);
    const std::pair<BridgeStatus, const char*> statuses[] = {
        {{BridgeState::stopped, std::nullopt, std::nullopt}, "status_stopped"},
        {{BridgeState::starting, std::nullopt, std::nullopt}, "status_starting"},
        {{BridgeState::running, "Ende-zu-Ende verschlüsselt", QDateTime::currentDateTime()}, "status_running"},
        {{BridgeState::error, "Sync-Fehler: Die Verbindung zum Homeserver wurde unerwartet geschlossen, bitte später "
                              "noch einmal versuchen",
          std::nullopt},
         "status_error"},
    };
    // One card passes through the four states in turn, so each picture also depends on showStatus
    // replacing what the state before left.
    for (const auto& [status, name] : statuses) {
        card.showStatus(status);
        write(card.grab(), name);
    }
}

} // namespace
