#include "window_fixture.h"

#include "gui/ui/ai_service_page.h"

#include <QComboBox>
#include <QFrame>
#include <QPointer>
#include <QSignalSpy>

#include <functional>

using namespace zelvo;
using namespace zelvo::test;

namespace {

class AiServicePageTest : public WindowTest {
protected:
    void SetUp() override { provisionSettings(); }

    // A page of its own over the test's record.
    std::unique_ptr<AiServicePage> makePage()
    {
        auto page = std::make_unique<AiServicePage>(settings, dependencies());
        page->show();
        return page;
    }
    static void choose(AiServicePage& page, BackendKind kind)
    {
        auto* combo = page.findChild<QComboBox*>("backendCombo");
        combo->setCurrentIndex(combo->findData(int(kind)));
    }
    static void typeInto(AiServicePage& page, const char* name, const QString& text)
    {
        auto* edit = page.findChild<QLineEdit*>(name);
        ASSERT_NE(edit, nullptr) << name;
        edit->clear();
        QTest::keyClicks(edit, text);
    }
    // The names of the widgets the Tab key reaches between the window's `from` and `to`.
    QStringList tabStops(const QString& from, const QString& to) const
    {
        QStringList names;
        QWidget* end = find(to);
        for (QWidget* w = find(from)->nextInFocusChain(); w && w != end; w = w->nextInFocusChain())
            if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(window.get()))
                names << w->objectName();
        return names;
    }
};

TEST_F(AiServicePageTest, TheDraftIsWhatTheScreenShowsAndTheRecordWhatIsSaved)
{
    settings.backend = BackendKind::openAi;
    settings.openAiKey = QStringLiteral("sk-stored");
    const auto page = makePage();
    QSignalSpy notices(page.get(), &AiServicePage::notice);
    typeInto(*page, "apiKeyField", " sk-new ");
    typeInto(*page, "modelField", "gpt-4.1 ");
    EXPECT_EQ(page->draft().openAiKey, QString("sk-new"));
    EXPECT_EQ(page->draft().model, "gpt-4.1");
    EXPECT_EQ(settings.openAiKey, QString("sk-stored"));
    EXPECT_EQ(settings.model, "");
    EXPECT_TRUE(page->differsFrom(settings));

    EXPECT_TRUE(runTask(page->save()));
    EXPECT_EQ(settings.openAiKey, QString("sk-new"));
    EXPECT_EQ(settings.model, "gpt-4.1");
    EXPECT_FALSE(page->differsFrom(settings));
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0][0].toString(), "Einstellungen gespeichert");

    keychain.failingWrites << "zelvo_bridge_settings";
    choose(*page, BackendKind::ollama);
    EXPECT_FALSE(runTask(page->save()));
    EXPECT_EQ(settings.backend, BackendKind::openAi);
    EXPECT_TRUE(page->differsFrom(settings));
    EXPECT_EQ(notices.size(), 1) << "a failed save is not told";
}

// The restart offer looks again only when told; every change of the service on screen must tell it.
TEST_F(AiServicePageTest, EveryChangeOfTheServiceOnScreenIsTold)
{
    struct Case {
        const char* name;
        std::function<void(AiServicePage&)> act;
        std::function<bool(const BridgeSettings&)> drafted;
    };
    const auto click = [](const char* name) {
        return [name](AiServicePage& page) { page.findChild<QAbstractButton*>(name)->click(); };
    };
    const Case cases[] = {
        {"working directory typed", [](AiServicePage& p) { typeInto(p, "workingDirField", "/tmp/projekt"); },
         [](const BridgeSettings& d) { return d.workingDir == "/tmp/projekt"; }},
        {"resume switched off", click("continueSwitch"), [](const BridgeSettings& d) { return !d.continueSession; }},
        {"web allowed", click("permWeb"), [](const BridgeSettings& d) { return d.permWeb; }},
        {"full access", click("fullAccessSwitch"), [](const BridgeSettings& d) { return d.fullAccess; }},
        {"another kind", [](AiServicePage& p) { choose(p, BackendKind::ollama); },
         [](const BridgeSettings& d) { return d.backend == BackendKind::ollama; }},
        {"address typed", [](AiServicePage& p) { typeInto(p, "ollamaUrlField", "http://127.0.0.1:11434"); },
         [](const BridgeSettings& d) { return d.ollamaUrl == "http://127.0.0.1:11434"; }},
        {"model typed", [](AiServicePage& p) { typeInto(p, "modelField", "qwen3"); },
         [](const BridgeSettings& d) { return d.model == "qwen3"; }},
    };
    const auto page = makePage();
    QSignalSpy changes(page.get(), &AiServicePage::changed);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        changes.clear();
        c.act(*page);
        EXPECT_GE(changes.size(), 1);
        EXPECT_TRUE(c.drafted(page->draft()));
    }
    EXPECT_EQ(settings.backend, BackendKind::claudeCli) << "nothing saved";
}

// Another kind brings its own fields, in the tab order where the last kind's stood; the rest of the
// page stays as it is.
TEST_F(AiServicePageTest, AnotherKindReplacesOnlyTheKindsFieldsInTheTabOrder)
{
    open();
    const QPointer<QWidget> combo = find("backendCombo");
    const QPointer<QWidget> test = find("testButton");
    const QPointer<QWidget> directory = find("workingDirField");
    const QStringList claude = {"workingDirField", "continueSwitch", "permWeb", "permDocker", "permSmartHome",
                                "permFiles", "fullAccessSwitch", "cliLoginButton"};
    EXPECT_EQ(tabStops("backendCombo", "testButton"), claude);

    chooseBackend(BackendKind::openAi);
    EXPECT_EQ(directory, nullptr);
    EXPECT_EQ(find("cliLoginButton"), nullptr);
    EXPECT_EQ(find("backendCombo"), combo);
    EXPECT_EQ(find("testButton"), test);
    EXPECT_EQ(tabStops("backendCombo", "testButton"), QStringList({"apiKeyField", "modelField"}));
    EXPECT_EQ(tabStops("testButton", "autostartSwitch"), QStringList({"saveButton", "bridgeButton"}));

    chooseBackend(BackendKind::codexCli);
    EXPECT_EQ(tabStops("backendCombo", "testButton"), QStringList({"workingDirField", "cliLoginButton"}));
    chooseBackend(BackendKind::claudeCli);
    EXPECT_EQ(tabStops("backendCombo", "testButton"), claude);
}

// The result box stays and takes the colours and border of each outcome.
TEST_F(AiServicePageTest, TheResultBoxTakesTheLookOfEachOutcome)
{
    settings.backend = BackendKind::ollama;
    open();
    const QPointer<QFrame> box = find<QFrame>("testResultBox");
    ASSERT_NE(box, nullptr);
    struct Case {
        const char* outcome;
        std::exception_ptr failure;
        QColor background;
    };
    const Case cases[] = {
        {"ok", nullptr, QColor(0xE7, 0xF5, 0xEC)},
        {"error", std::make_exception_ptr(BackendError("Ollama nicht erreichbar")), QColor(0xFC, 0xED, 0xEC)},
        {"ok", nullptr, QColor(0xE7, 0xF5, 0xEC)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outcome);
        fakes->verifyFailure = c.failure;
        click("testButton");
        ASSERT_TRUE(waitUntil([&] { return shown("testResultBox"); }));
        QCoreApplication::processEvents();
        EXPECT_EQ(find<QFrame>("testResultBox"), box);
        EXPECT_EQ(box->property("outcome").toString(), c.outcome);
        EXPECT_EQ(box->contentsRect(), box->rect().adjusted(1, 1, -1, -1)) << "inside its 1-pixel border";
        const QImage look = box->grab().toImage();
        EXPECT_EQ(look.pixelColor(look.width() / 2, 3), c.background);
    }
}

} // namespace
