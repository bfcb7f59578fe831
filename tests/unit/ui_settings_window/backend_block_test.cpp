#include "window_fixture.h"

#include "scoped_env.h"
#include "gui/ui/backend_hints.h"

#include <QComboBox>

using namespace zelvo;
using namespace zelvo::test;

namespace {

class BackendBlockTest : public WindowTest {
protected:
    void SetUp() override { provisionSettings(); }
    QString resultOutcome() const
    {
        QWidget* box = find("testResultBox");
        return box ? box->property("outcome").toString() : QString();
    }
};

TEST_F(BackendBlockTest, OffersTheSevenKindsInOrderUnderTheirLabels)
{
    open();
    auto* combo = find<QComboBox>("backendCombo");
    ASSERT_NE(combo, nullptr);
    QStringList labels;
    for (int i = 0; i < combo->count(); ++i)
        labels << combo->itemText(i);
    EXPECT_EQ(labels, QStringList({"Claude Code — Abo-Login", "Codex CLI (ChatGPT) — Abo-Login",
                                   "Gemini CLI (Google) — Login", "Anthropic API (Key)", "OpenAI API (Key)",
                                   "Google Gemini API (Key)", "Ollama (lokal)"}));
    EXPECT_EQ(combo->currentText(), "Claude Code — Abo-Login");
}

TEST_F(BackendBlockTest, KeepsEachKindsKeyAndTheSharedModelAcrossSwitches)
{
    settings.backend = BackendKind::openAi;
    open();
    EXPECT_EQ(field("modelField")->placeholderText(), "gpt-4o");
    type("apiKeyField", " sk-open ");
    type("modelField", "gpt-4.1");

    chooseBackend(BackendKind::gemini);
    EXPECT_EQ(textOf("apiKeyField"), "");
    EXPECT_EQ(textOf("modelField"), "gpt-4.1");
    EXPECT_EQ(field("modelField")->placeholderText(), "gemini-2.0-flash");
    type("apiKeyField", "gm-key");

    chooseBackend(BackendKind::openAi);
    EXPECT_EQ(textOf("apiKeyField"), "sk-open");

    chooseBackend(BackendKind::ollama);
    EXPECT_EQ(textOf("modelField"), "gpt-4.1");
    EXPECT_EQ(field("modelField")->placeholderText(), "llama3.1");
    EXPECT_EQ(field("ollamaUrlField")->placeholderText(), "http://localhost:11434");
    EXPECT_TRUE(keychain.operations.isEmpty()) << "switching saves nothing";

    chooseBackend(BackendKind::claudeCli);
    click("saveButton");
    ASSERT_TRUE(waitUntil([&] { return notice() == "Einstellungen gespeichert"; }));
    EXPECT_EQ(keychain.items.value("zelvo_bridge_openai_key"), "sk-open");
    EXPECT_EQ(keychain.items.value("zelvo_bridge_gemini_key"), "gm-key");
    EXPECT_TRUE(storedJson().contains("\"backend\":\"claude-cli\",\"model\":\"gpt-4.1\""))
        << storedJson().toStdString();
}

TEST_F(BackendBlockTest, AKeyOfBlanksRemovesTheStoredKey)
{
    settings.backend = BackendKind::anthropicApi;
    settings.anthropicKey = "sk-ant-alt";
    keychain.items.insert("zelvo_bridge_anthropic_key", "sk-ant-alt");
    open();
    EXPECT_EQ(textOf("apiKeyField"), "sk-ant-alt");
    EXPECT_EQ(field("apiKeyField")->echoMode(), QLineEdit::Password);
    type("apiKeyField", "   ");
    click("saveButton");
    ASSERT_TRUE(waitUntil([&] { return !notice().isEmpty(); }));
    EXPECT_EQ(settings.anthropicKey, std::nullopt);
    EXPECT_FALSE(keychain.items.contains("zelvo_bridge_anthropic_key"));
}

TEST_F(BackendBlockTest, AFailedSaveShowsNoNotice)
{
    keychain.failingWrites << "zelvo_bridge_settings";
    open();
    click("saveButton");
    ASSERT_TRUE(waitUntil([&] { return !keychain.operations.isEmpty(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(keychain.operations, QStringList{"write zelvo_bridge_settings"});
    EXPECT_EQ(notice(), "");
}

TEST_F(BackendBlockTest, TestsWhatIsOnScreenAndShowsTheOutcome)
{
    settings.backend = BackendKind::openAi;
    open();
    type("apiKeyField", " sk-new ");
    click("testButton");
    ASSERT_TRUE(waitUntil([&] { return shown("testResultBox"); }));
    EXPECT_EQ(fakes->keysTested, QList<std::optional<QString>>{QString("sk-new")});
    EXPECT_EQ(resultOutcome(), "ok");
    EXPECT_EQ(textOf("testResultText"), "Verbindung OK — der Dienst ist erreichbar.");

    fakes->verifyFailure = std::make_exception_ptr(BackendError("OpenAI-Key ungültig (401)."));
    click("testButton");
    ASSERT_TRUE(waitUntil([&] { return resultOutcome() == "error"; }));
    EXPECT_EQ(textOf("testResultText"), "OpenAI-Key ungültig (401).");

    fakes->verifyFailure = std::make_exception_ptr(NetworkError("Verbindung abgelehnt"));
    click("testButton");
    ASSERT_TRUE(waitUntil([&] { return fakes->backendsBuilt.size() == 3 && shown("testResultBox"); }));
    EXPECT_EQ(textOf("testResultText"), "Verbindung abgelehnt");
    EXPECT_TRUE(keychain.operations.isEmpty()) << "a test saves nothing";
}

TEST_F(BackendBlockTest, WithoutAKeyTheRealBackendReportsItsMissingKeyMessage)
{
    settings.backend = BackendKind::openAi;
    SettingsWindow::Dependencies d = dependencies();
    d.makeBackend = nullptr; // the program's own factory
    window = std::make_unique<SettingsWindow>(settings, d);
    window->show();
    click("testButton");
    ASSERT_TRUE(waitUntil([&] { return shown("testResultBox"); }));
    EXPECT_EQ(resultOutcome(), "error");
    EXPECT_TRUE(textOf("testResultText").startsWith("Kein OpenAI-API-Key.")) << textOf("testResultText").toStdString();
    EXPECT_TRUE(keychain.operations.isEmpty());
}

TEST_F(BackendBlockTest, OneTestAtATimeAndAKindChangeHidesTheResult)
{
    settings.backend = BackendKind::ollama;
    open();
    click("testButton");
    ASSERT_TRUE(waitUntil([&] { return shown("testResultBox"); }));

    fakes->verifyGate.closed = true;
    click("testButton");
    EXPECT_FALSE(shown("testResultBox")) << "a new test hides the last outcome";
    EXPECT_FALSE(button("testButton")->isEnabled());
    EXPECT_NE(find("testButtonSpinner"), nullptr);
    click("testButton");
    EXPECT_EQ(fakes->backendsBuilt.size(), 2);

    fakes->verifyGate.closed = false;
    ASSERT_TRUE(waitUntil([&] { return shown("testResultBox"); }));
    EXPECT_TRUE(button("testButton")->isEnabled());
    chooseBackend(BackendKind::gemini);
    EXPECT_FALSE(shown("testResultBox"));
}

TEST_F(BackendBlockTest, CliKindsOfferTheirLogInButtonAndHint)
{
    struct Case {
        BackendKind kind;
        QString label;
        bool resumeSwitch;
        bool permissions;
    };
    const Case cases[] = {
        {BackendKind::claudeCli, "Bei Claude anmelden", true, true},
        {BackendKind::codexCli, "Bei ChatGPT anmelden", false, false},
        {BackendKind::geminiCli, "Bei Google anmelden", false, false},
        {BackendKind::openAi, "<missing cliLoginButton>", false, false},
        {BackendKind::ollama, "<missing cliLoginButton>", false, false},
    };
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(BackendKindLabel::id(c.kind).toStdString());
        chooseBackend(c.kind);
        EXPECT_EQ(textOf("cliLoginButton"), c.label);
        EXPECT_EQ(shown("continueSwitch"), c.resumeSwitch);
        EXPECT_EQ(shown("permWeb"), c.permissions);
        EXPECT_EQ(shown("workingDirField"), c.label.startsWith("Bei"));
        EXPECT_EQ(shown("apiKeyField"), c.kind == BackendKind::openAi);
    }
}

TEST_F(BackendBlockTest, CodexShowsThatActionsAreClaudeCodesAlone)
{
    settings.backend = BackendKind::codexCli;
    open();
    QStringList hints;
    for (QLabel* label : window->findChildren<QLabel*>("hintBoxText"))
        if (label->isVisibleTo(window.get()))
            hints << label->text();
    EXPECT_EQ(hints, QStringList({cliHint(codexCliInfo),
                                  "Aktions-Freigaben (Docker / Smart Home / Web) sind derzeit nur für Claude Code "
                                  "verfügbar. Codex CLI kann antworten, aber noch keine Aktionen ausführen."}));
}

TEST_F(BackendBlockTest, TheAgentHintOnMacOsQuotesItsCommandAndButton)
{
    EXPECT_EQ(cliHint(claudeCliInfo, HostPlatform::macOS, npmPathSetup(HostPlatform::macOS, "/bin/zsh", {})),
              "Claude Code läuft per Login (dein Abo, kein API-Key). Voraussetzungen:\n"
              "1) Claude Code muss installiert sein — einmal im Terminal: npm install -g @anthropic-ai/claude-code\n"
              "2) Der Befehl „claude\" muss im PATH erreichbar sein (die Brücke sucht über deine Login-Shell / "
              "~/.zprofile).\n"
              "Falls „nicht gefunden trotz Installation\", PATH einmalig setzen:\n"
              "echo 'export PATH=\"$(npm config get prefix)/bin:$PATH\"' >> ~/.zprofile\n"
              "danach Terminal neu öffnen.\n"
              "Dann „Bei Claude anmelden\" klicken (einmal im Browser bestätigen) und „Verbindung testen\" — die sagt "
              "dir, falls etwas fehlt.");
}

#ifndef Q_OS_MACOS
TEST_F(BackendBlockTest, TheLinuxWindowNamesLinuxThings)
{
    test::ScopedEnv env;
    env.set("SHELL", QByteArray("/usr/bin/fish"));
    open();
    QStringList texts;
    for (QLabel* label : window->findChildren<QLabel*>())
        texts << label->text();
    EXPECT_TRUE(texts.contains(
        "Claude Code läuft per Login (dein Abo, kein API-Key). Voraussetzungen:\n"
        "1) Claude Code muss installiert sein — einmal im Terminal: npm install -g @anthropic-ai/claude-code\n"
        "2) Der Befehl „claude“ muss im PATH erreichbar sein (die Brücke sucht über deine Login-Shell / "
        "~/.config/fish/config.fish).\n"
        "Falls „nicht gefunden trotz Installation“, PATH einmalig setzen:\n"
        "echo 'fish_add_path (npm config get prefix)/bin' >> ~/.config/fish/config.fish\n"
        "danach Terminal neu öffnen.\n"
        "Dann „Bei Claude anmelden“ klicken (einmal im Browser bestätigen) und „Verbindung testen“ — die sagt dir, "
        "falls etwas fehlt."))
        << texts.join("\n---\n").toStdString();
    EXPECT_TRUE(texts.contains("Registriert die Brücke für den Autostart beim Anmelden (XDG-Autostart-Eintrag) und "
                               "verbindet beim Start automatisch. Ideal für einen Server-Rechner (zusätzlich "
                               "automatische Anmeldung in den Einstellungen des Desktops aktivieren)."));
    EXPECT_EQ(field("workingDirField")->placeholderText(), "/home/du/projekt");
    for (const QString& text : texts) {
        EXPECT_FALSE(text.contains("macOS") || text.contains("/Users/") || text.contains("zprofile")
                     || text.contains("\""))
            << text.toStdString();
    }
}
#endif

TEST_F(BackendBlockTest, AgentLogInUsesTheDirectoryOnScreenAndReportsTheOutcome)
{
    settings.backend = BackendKind::codexCli;
    open();
    type("workingDirField", " /tmp/projekt ");
    click("cliLoginButton");
    ASSERT_TRUE(waitUntil([&] { return shown("testResultBox"); }));
    EXPECT_EQ(fakes->cliLogins, (QList<std::pair<QString, QString>>{{"codex", "/tmp/projekt"}}));
    EXPECT_EQ(resultOutcome(), "ok");
    EXPECT_EQ(textOf("testResultText"),
              "Terminal geöffnet — schließe dort den Codex CLI-Login ab (Browser bestätigen), dann "
                  + quoted("Verbindung testen") + ".");

    fakes->cliLoginFailure = std::make_exception_ptr(BackendError("Konnte Terminal für den Login nicht öffnen: x"));
    click("cliLoginButton");
    ASSERT_TRUE(waitUntil([&] { return resultOutcome() == "error"; }));
    EXPECT_EQ(textOf("testResultText"), "Konnte Terminal für den Login nicht öffnen: x");
}

// What the window shows unsaved stays out of the settings record: the tray and the autostart start
// the bridge with that record, and it must hold what is saved.
TEST_F(BackendBlockTest, ChangesReachTheRecordOnlyWhenSaved)
{
    settings.backend = BackendKind::claudeCli;
    open();
    ASSERT_TRUE(button("continueSwitch")->isChecked());
    click("continueSwitch");
    EXPECT_FALSE(button("continueSwitch")->isChecked());
    type("workingDirField", "/tmp/projekt");
    chooseBackend(BackendKind::ollama);
    type("modelField", "qwen3");
    EXPECT_TRUE(keychain.operations.isEmpty());
    EXPECT_EQ(settings.backend, BackendKind::claudeCli);
    EXPECT_TRUE(settings.continueSession);
    EXPECT_EQ(settings.workingDir, "");
    EXPECT_EQ(settings.model, "");

    click("saveButton");
    ASSERT_TRUE(waitUntil([&] { return notice() == "Einstellungen gespeichert"; }));
    EXPECT_EQ(settings.backend, BackendKind::ollama);
    EXPECT_FALSE(settings.continueSession);
    EXPECT_EQ(settings.workingDir, "/tmp/projekt");
    EXPECT_EQ(settings.model, "qwen3");
    EXPECT_TRUE(storedJson().contains("\"continueSession\":false")) << storedJson().toStdString();
}

// A save that fails leaves the record as stored, so nothing starts with what was never saved.
TEST_F(BackendBlockTest, AFailedSaveLeavesTheRecordAsStored)
{
    settings.backend = BackendKind::claudeCli;
    keychain.failingWrites << "zelvo_bridge_settings";
    open();
    chooseBackend(BackendKind::ollama);
    click("saveButton");
    ASSERT_TRUE(waitUntil([&] { return !keychain.operations.isEmpty(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(settings.backend, BackendKind::claudeCli);
}

} // namespace
