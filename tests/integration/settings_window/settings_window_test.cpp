#include "core/backends/backend.h"
#include "core/bridge/bridge_run.h"
#include "core/bridge/bridge_service.h"
#include "core/bridge/store_key.h"
#include "core/bridge/zelvo_http_client.h"
#include "core/settings/bridge_settings.h"
#include "gui/ui/key_fingerprint.h"
#include "gui/ui/settings_window.h"

#include "memory_secure_store.h"
#include "fake_verifier.h"
#include "homeserver_test.h"
#include "qt_printers.h"
#include "run_task.h"

#include "matrix/client.h"
#include "matrix/crypto/olm_library.h"
#include "matrix/crypto/own_cross_signing.h"
#include "matrix/store/sqlite.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QCoroTimer>
#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace zelvo {

// Lets a test decide when the bridge looks at the owner's identity, instead of the syncs.
class BridgeServiceProbe {
public:
    static void ignoreSyncs(BridgeService& service)
    {
        QObject::disconnect(service.run_->client.get(), &matrix::Client::synced, &service, nullptr);
    }
    // Fetches the owner's keys as the sync announcing their change would; with `tell`, the status follows.
    static void fetchOwnerKeys(BridgeService& service, bool tell)
    {
        test::runTask(service.run_->client->updateUserDeviceKeys({*service.settings_->parentUserId}));
        if (tell)
            service.ownerIdentityTrusted_();
    }
};

} // namespace zelvo

using namespace zelvo;
using namespace zelvo::test;
using nlohmann::json;

namespace {

class EchoBackend : public Backend {
public:
    QCoro::Task<void> verify() override { co_return; }
    QCoro::Task<QString> run(QString prompt, QList<ChatTurn>) override { co_return prompt; }
};

// The window signs in at the test homeserver and drives a bridge service that talks to it; only the
// reset question is answered by the test.
class SettingsWindowTest : public HomeserverTest {
protected:
    void SetUp() override
    {
        server().control("DELETE", "/faults");
        SettingsWindow::Dependencies d;
        const HomeserverAccess access{server().url(), server().gatewayKey()};
        d.provision = [access](QString username, QString password, std::optional<QString> totpCode) {
            return provision(access, username, password, totpCode);
        };
        d.confirmReset = [this](QWidget*) { return answer(this); };
        d.confirmSignOut = [](QWidget*) -> QCoro::Task<std::optional<bool>> { co_return true; };
        d.bridge = &bridge;
        dependencies = d;
        openWindow();
    }

    void openWindow()
    {
        window = std::make_unique<SettingsWindow>(settings, dependencies);
        window->show();
    }

    void TearDown() override
    {
        server().control("DELETE", "/faults");
        window.reset();
        runTask(bridge.stop());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    static QCoro::Task<std::optional<bool>> answer(SettingsWindowTest* test)
    {
        ++test->questions;
        while (test->answerHeld)
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        ++test->answers;
        co_return test->resetAnswer;
    }

    static QString newPerson(bool withTotp)
    {
        const QString name = uniqueName(QStringLiteral("fenster"));
        server().addUser(name, QStringLiteral(" geheim "), withTotp);
        return name;
    }

    QString text(const QString& name) const
    {
        QObject* o = window->findChild<QObject*>(name);
        if (auto* label = qobject_cast<QLabel*>(o))
            return label->text();
        if (auto* edit = qobject_cast<QLineEdit*>(o))
            return edit->text();
        if (auto* b = qobject_cast<QAbstractButton*>(o))
            return b->text();
        return QStringLiteral("<missing %1>").arg(name);
    }
    QAbstractButton* button(const QString& name) const { return window->findChild<QAbstractButton*>(name); }
    bool shown(const QString& name) const
    {
        auto* w = window->findChild<QWidget*>(name);
        return w && w->isVisibleTo(window.get());
    }
    void type(const QString& name, const QString& value)
    {
        auto* edit = window->findChild<QLineEdit*>(name);
        ASSERT_NE(edit, nullptr) << name.toStdString();
        edit->clear();
        QTest::keyClicks(edit, value);
    }
    QString notice() const
    {
        auto* label = window->findChild<QLabel*>(QStringLiteral("notice"), Qt::FindDirectChildrenOnly);
        return label && label->isVisibleTo(window.get()) ? label->text() : QString();
    }
    // Clears the notice of an earlier action, so that the next one is told apart.
    void dismissNotice() { window->findChild<QLabel*>(QStringLiteral("notice"), Qt::FindDirectChildrenOnly)->hide(); }
    bool waitFor(const std::function<bool()>& condition) { return waitUntil(condition, std::chrono::seconds(30)); }

    // Signs in as a new person without a second factor and starts the bridge from the dashboard.
    void signInAndStart()
    {
        const QString name = newPerson(false);
        type("userField", name);
        type("passwordField", " geheim ");
        button("loginButton")->click();
        ASSERT_TRUE(waitFor([&] { return shown("bridgeButton"); }));
        button("bridgeButton")->click();
        ASSERT_TRUE(waitFor([&] { return text("statusLabel") == "Aktiv"; }));
        ASSERT_TRUE(waitFor([&] { return text("bridgeButton") == "Stoppen"; }));
        dismissNotice();
        // The bridge has opened its chat with the owner, so the next room it creates is a reset's.
        ASSERT_TRUE(waitFor([&] {
            const json rooms = server().control("GET", "/users/" + *settings.parentUserId)["rooms"];
            for (const auto& [room, membership] : rooms.items())
                if (membership == "invite")
                    return true;
            return false;
        }));
    }

    // The homeserver serves `keys` as the owner's cross-signing identity from now on.
    void serveOwnerIdentity(const matrix::crypto::OwnCrossSigning& keys)
    {
        const std::string owner = settings.parentUserId->toStdString();
        const QString name = settings.parentUserId->mid(1).section(':', 0, 0);
        const TestHomeserver::Account person = server().logIn(name, " geheim ");
        json body = keys.uploadBody(owner);
        body["auth"] = {{"type", "m.login.password"}, {"user", owner}, {"password", " geheim "}};
        ASSERT_EQ(server().request("POST", "/_matrix/client/v3/keys/device_signing/upload", body, person.token).status,
                  200);
    }
    static QString masterKey(const matrix::crypto::OwnCrossSigning& keys)
    {
        return QString::fromStdString(keys.master().publicKey());
    }

    // Rows of any store name in every table of the bridge's store file, the Matrix client's and the
    // bridge's own (not the versions of the latter); none when there is no file.
    qint64 storeRows() const
    {
        const QString path = QDir(storeDir.path()).filePath(BridgeService::storeFileName);
        if (!QFile::exists(path))
            return 0;
        matrix::sqlite::Database db(path);
        QStringList tables;
        matrix::sqlite::Statement names(db, "SELECT name FROM sqlite_master WHERE type = 'table' "
                                            "AND name != 'attached_versions'");
        while (names.step())
            tables << names.text(0);
        EXPECT_TRUE(tables.contains("open_exchanges")) << tables.join(' ').toStdString();
        qint64 rows = 0;
        for (const QString& table : std::as_const(tables)) {
            matrix::sqlite::Statement count(db, ("SELECT count(*) FROM " + table).toUtf8().constData());
            if (count.step())
                rows += count.integer(0);
        }
        return rows;
    }

    // The logout requests that carried `token`, with their headers as (lower-case name, value).
    static std::vector<json> logoutsWith(const QString& token)
    {
        std::vector<json> found;
        for (const json& entry : server().loggedRequests("/_matrix/client/v3/logout", "POST")) {
            json headers = json::object();
            for (const json& header : entry["headers"])
                headers[QString::fromStdString(std::string(header[0])).toLower().toStdString()] = header[1];
            if (headers.value("authorization", "") == "Bearer " + token.toStdString())
                found.push_back(headers);
        }
        return found;
    }

    QTemporaryDir storeDir;
    MemorySecureStore keychain;
    BridgeSettings settings{keychain, server().url()};
    BridgeService bridge{BridgeService::Environment{
        storeDir.path(), [key = server().gatewayKey()] { return key; },
        [](const BridgeSettings&) -> std::unique_ptr<Backend> { return std::make_unique<EchoBackend>(); },
        [] { return true; }}};
    SettingsWindow::Dependencies dependencies;
    std::unique_ptr<SettingsWindow> window;
    int questions = 0;
    int answers = 0;
    bool answerHeld = false; // the reset question stays open until let go
    std::optional<bool> resetAnswer;
};

TEST_F(SettingsWindowTest, SignsInWithASecondFactor)
{
    const QString name = newPerson(true);
    type("userField", QStringLiteral("  ") + name);
    type("passwordField", " geheim ");
    button("loginButton")->click();
    ASSERT_TRUE(waitFor([&] { return shown("totpField") && button("loginButton")->isEnabled(); }));
    EXPECT_FALSE(shown("loginError"));

    type("totpField", "000000");
    button("loginButton")->click();
    ASSERT_TRUE(waitFor([&] { return shown("loginError"); }));
    EXPECT_EQ(text("loginError"), "TOTP-Code ungültig");

    type("totpField", server().totpCode(name));
    QTest::keyClick(window->findChild<QLineEdit*>("totpField"), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return shown("bridgeButton"); }));
    EXPECT_EQ(text("aiUserId"), "@" + name + "-ai:localhost");
    EXPECT_EQ(settings.parentUserId, "@" + name + ":localhost");
    EXPECT_TRUE(keychain.items.contains("zelvo_bridge_ai_token"));
}

TEST_F(SettingsWindowTest, StartsAndStopsTheBridge)
{
    signInAndStart();
    EXPECT_EQ(bridge.current().state, BridgeState::running);
    button("bridgeButton")->click();
    ASSERT_TRUE(waitFor([&] { return text("bridgeButton") == "Starten"; }));
    EXPECT_EQ(bridge.current().state, BridgeState::stopped);
    EXPECT_TRUE(waitFor([&] { return text("statusLabel") == "Gestoppt"; }));
}

// A service chosen while the bridge runs waits for the next start, and the window says so instead of
// doing nothing silently; "Jetzt neu starten" saves it and restarts with it.
TEST_F(SettingsWindowTest, AServiceChangedWhileRunningIsOfferedARestart)
{
    signInAndStart();
    ASSERT_NE(bridge.runSettings(), nullptr);
    const BackendKind before = bridge.runSettings()->backend;
    ASSERT_NE(before, BackendKind::ollama);
    EXPECT_FALSE(shown("restartOffer"));

    auto* combo = window->findChild<QComboBox*>("backendCombo");
    combo->setCurrentIndex(combo->findData(int(BackendKind::ollama)));
    ASSERT_TRUE(waitFor([&] { return shown("restartOffer"); }));
    EXPECT_EQ(window->findChild<QWidget*>("restartOffer")->findChild<QLabel*>("hintBoxText")->text(),
              "Die Brücke läuft noch mit dem bisherigen AI-Dienst — die Änderung gilt ab dem nächsten Start.");
    EXPECT_EQ(text("restartButton"), "Jetzt neu starten");
    EXPECT_EQ(settings.backend, before) << "not saved yet";
    EXPECT_EQ(bridge.runSettings()->backend, before);

    // Stopped, there is nothing to restart; started from the window, the screen is what runs.
    button("bridgeButton")->click();
    ASSERT_TRUE(waitFor([&] { return text("statusLabel") == "Gestoppt"; }));
    EXPECT_FALSE(shown("restartOffer"));
    button("bridgeButton")->click();
    ASSERT_TRUE(waitFor([&] { return text("statusLabel") == "Aktiv"; }));
    EXPECT_EQ(bridge.runSettings()->backend, BackendKind::ollama);
    EXPECT_FALSE(shown("restartOffer"));

    // Typed and saved while running: offered until the restart takes it up.
    type("modelField", "qwen3");
    button("saveButton")->click();
    ASSERT_TRUE(waitFor([&] { return shown("restartOffer"); }));
    EXPECT_EQ(settings.model, "qwen3");
    EXPECT_EQ(bridge.runSettings()->model, "");
    button("restartButton")->click();
    EXPECT_TRUE(waitFor([&] {
        return bridge.runSettings() && bridge.runSettings()->model == "qwen3" && text("statusLabel") == "Aktiv"
            && !shown("restartOffer");
    }));
}

TEST_F(SettingsWindowTest, ResetAsksFirstAndKeepsItsButtonDisabledUntilDone)
{
    signInAndStart();
    ASSERT_TRUE(waitFor([&] { return text("statusLabel") == "Aktiv"; }));

    resetAnswer = false;
    button("resetChatButton")->click();
    ASSERT_TRUE(waitFor([&] { return questions == 1; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(notice(), "");
    EXPECT_TRUE(button("resetChatButton")->isEnabled());

    resetAnswer = true;
    server().control("POST", "/faults",
                    {{"path", "/_matrix/client/v3/createRoom"}, {"method", "POST"}, {"delay_ms", 700}});
    button("resetChatButton")->click();
    ASSERT_TRUE(waitFor([&] { return questions == 2; }));
    EXPECT_FALSE(button("resetChatButton")->isEnabled());
    EXPECT_FALSE(button("autostartSwitch")->isEnabled());
    ASSERT_TRUE(waitFor([&] { return !notice().isEmpty(); }));
    EXPECT_EQ(notice(), "Neuer Chat angelegt — die Einladung erscheint gleich in der App.");
    EXPECT_TRUE(button("resetChatButton")->isEnabled());
}

// The window is closed for good while a reset of the owner's chat waits: for its question, or for
// the homeserver to create the new chat, until a stop ends the reset. Once the wait ends the page,
// gone, does nothing more: a yes to the question starts no reset.
TEST_F(SettingsWindowTest, AResetWhoseWindowClosedWhileItWaitedDoesNothingMore)
{
    struct Case {
        const char* name;
        bool atQuestion; // else at the homeserver's createRoom
    };
    const Case cases[] = {{"question open", true}, {"homeserver creating the chat", false}};
    const auto chatsCreated = [] { return server().loggedRequests("/_matrix/client/v3/createRoom", "POST").size(); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!window) {
            runTask(settings.clearIdentity());
            openWindow();
        }
        signInAndStart();
        const std::size_t created = chatsCreated();
        resetAnswer = true;
        answerHeld = c.atQuestion;
        if (!c.atQuestion)
            server().control("POST", "/faults",
                             {{"path", "/_matrix/client/v3/createRoom"}, {"method", "POST"}, {"delay_ms", 20000}});
        const int asked = questions;
        button("resetChatButton")->click();
        ASSERT_TRUE(waitFor([&] { return questions == asked + 1; }));
        if (!c.atQuestion)
            ASSERT_TRUE(waitFor([&] { return chatsCreated() == created + 1; }));
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        answerHeld = false;
        ASSERT_TRUE(waitFor([&] { return answers == questions; }));
        runTask(bridge.stop()); // aborts the creation the reset waits for
        server().control("DELETE", "/faults");
        EXPECT_EQ(chatsCreated(), c.atQuestion ? created : created + 1);
        EXPECT_EQ(bridge.current().state, BridgeState::stopped);
    }
}

TEST_F(SettingsWindowTest, AFailedResetIsReportedAndReleasesTheButton)
{
    signInAndStart();
    resetAnswer = true;
    server().control("POST", "/faults",
                    {{"path", "/_matrix/client/v3/createRoom"},
                     {"method", "POST"},
                     {"status", 500},
                     {"body", {{"errcode", "M_UNKNOWN"}, {"error", "kaputt"}}}});
    button("resetChatButton")->click();
    ASSERT_TRUE(waitFor([&] { return !notice().isEmpty(); }));
    EXPECT_TRUE(notice().startsWith("Fehler: ")) << notice().toStdString();
    EXPECT_TRUE(notice().contains("kaputt")) << notice().toStdString();
    EXPECT_TRUE(button("resetChatButton")->isEnabled());
}

TEST_F(SettingsWindowTest, SigningOutStopsTheRunningBridge)
{
    signInAndStart();
    const QString name = text("aiUserId").section('-', 0, 0).mid(1);
    button("logoutButton")->click();
    ASSERT_TRUE(waitFor([&] { return shown("loginButton"); }));
    EXPECT_EQ(bridge.current().state, BridgeState::stopped);
    EXPECT_EQ(text("userField"), name);
    EXPECT_FALSE(settings.isProvisioned());

    // Signing in again shows the stopped bridge on the new dashboard.
    type("passwordField", " geheim ");
    button("loginButton")->click();
    ASSERT_TRUE(waitFor([&] { return shown("bridgeButton"); }));
    EXPECT_EQ(text("statusLabel"), "Gestoppt");
    EXPECT_EQ(text("bridgeButton"), "Starten");
}

TEST_F(SettingsWindowTest, SigningOutLogsTheAiAccountOutAndLeavesNoStoreBehind)
{
    struct Case {
        const char* name;
        bool revokedBefore; // the token was dead already: the logout answers 401 M_UNKNOWN_TOKEN
    };
    const Case cases[] = {{"homeserver answers", false}, {"token dead already", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        signInAndStart();
        const QString token = settings.aiAccessToken.value_or(QString());
        ASSERT_GT(storeRows(), 0);
        ASSERT_TRUE(keychain.items.contains(detail::storeKeyItem));
        if (c.revokedBefore)
            server().control("POST", "/tokens/revoke", {{"access_token", token.toStdString()}});

        button("logoutButton")->click();
        ASSERT_TRUE(waitFor([&] { return shown("loginButton"); }));
        EXPECT_FALSE(shown("signOutErrorText"));
        EXPECT_EQ(bridge.current().state, BridgeState::stopped);
        EXPECT_EQ(storeRows(), 0);
        EXPECT_FALSE(keychain.items.contains(detail::storeKeyItem));
        EXPECT_FALSE(keychain.items.contains("zelvo_bridge_ai_token"));

        const std::vector<json> logouts = logoutsWith(token);
        ASSERT_EQ(logouts.size(), 1u);
        EXPECT_EQ(logouts[0].value("x-zelvo-auth", ""), server().gatewayKey().toStdString());
        EXPECT_EQ(logouts[0].value("user-agent", ""), detail::ZelvoHttpClient::userAgent.toStdString());
        EXPECT_EQ(server().request("GET", "/_matrix/client/v3/account/whoami", nullptr, token).status, 401);
    }
}

// A logout the server may not have carried out is no sign-out: the window says so, keeps the account
// (token in the keychain, store sealed under its key) and signs out on the retry.
TEST_F(SettingsWindowTest, ASignOutTheServerDidNotConfirmIsToldAndCanBeRetried)
{
    struct Case {
        const char* name;
        json fault;
        const char* reason; // part of the text shown
    };
    const std::string logout = "/_matrix/client/v3/logout";
    const Case cases[] = {
        {"server error", {{"path", logout}, {"status", 503}, {"body", {{"errcode", "M_UNKNOWN"}}}}, "Status 503"},
        {"rate limited", {{"path", logout}, {"status", 429}, {"body", {{"errcode", "M_LIMIT_EXCEEDED"}}}}, "Status 429"},
        {"refused otherwise", {{"path", logout}, {"status", 401}, {"body", {{"errcode", "M_FORBIDDEN"}}}}, "Status 401"},
        {"connection dropped", {{"path", logout}, {"drop", true}, {"count", 2}}, "Verbindung"},
        {"no answer for 20 seconds", {{"path", logout}, {"delay_ms", 20000}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        signInAndStart();
        const QString token = settings.aiAccessToken.value_or(QString());
        const qint64 rows = storeRows();
        ASSERT_GT(rows, 0);
        server().control("POST", "/faults", c.fault);

        button("logoutButton")->click();
        ASSERT_TRUE(waitFor([&] { return shown("signOutErrorText"); }));
        EXPECT_TRUE(text("signOutErrorText").startsWith("Abmelden fehlgeschlagen: ")) << text("signOutErrorText").toStdString();
        EXPECT_TRUE(text("signOutErrorText").contains(QString::fromUtf8(c.reason))) << text("signOutErrorText").toStdString();
        EXPECT_FALSE(text("signOutErrorText").contains(token));
        EXPECT_FALSE(shown("loginButton"));
        EXPECT_EQ(bridge.current().state, BridgeState::stopped);
        EXPECT_TRUE(settings.isProvisioned());
        EXPECT_EQ(keychain.items.value("zelvo_bridge_ai_token"), token);
        EXPECT_TRUE(keychain.items.contains(detail::storeKeyItem));
        // Nothing removed; the bridge may have stored a last sync before it stopped.
        EXPECT_GE(storeRows(), rows);
        EXPECT_EQ(server().request("GET", "/_matrix/client/v3/account/whoami", nullptr, token).status, 200);

        server().control("DELETE", "/faults");
        button("signOutErrorButton")->click();
        ASSERT_TRUE(waitFor([&] { return shown("loginButton"); }));
        EXPECT_FALSE(shown("signOutErrorText"));
        EXPECT_EQ(storeRows(), 0);
        EXPECT_FALSE(keychain.items.contains(detail::storeKeyItem));
        EXPECT_FALSE(keychain.items.contains("zelvo_bridge_ai_token"));
        EXPECT_EQ(server().request("GET", "/_matrix/client/v3/account/whoami", nullptr, token).status, 401);
    }
}

// The sign-in's own session whose logout failed: shown on the dashboard until a retry logs it out.
TEST_F(SettingsWindowTest, ASignInSessionLeftOpenIsToldAndLoggedOutOnRequest)
{
    const QString name = newPerson(false);
    server().control("DELETE", "/requests");
    server().control("POST", "/faults", {{"path", "/_matrix/client/v3/logout"}, {"status", 500}});
    type("userField", name);
    type("passwordField", " geheim ");
    button("loginButton")->click();
    ASSERT_TRUE(waitFor([&] { return shown("bridgeButton"); }));
    ASSERT_TRUE(shown("openSessionText"));
    EXPECT_TRUE(text("openSessionText").contains("Status 500")) << text("openSessionText").toStdString();
    QString userToken;
    for (const json& entry : server().loggedRequests("/_zelvo/ai/provision"))
        for (const json& header : entry["headers"])
            if (QString::fromStdString(std::string(header[0])).toLower() == "authorization")
                userToken = QString::fromStdString(std::string(header[1])).mid(7);
    ASSERT_FALSE(userToken.isEmpty());
    EXPECT_EQ(server().request("GET", "/_matrix/client/v3/account/whoami", nullptr, userToken).status, 200);
    // Memory only: no item of the keychain holds it.
    for (const QString& value : keychain.items)
        EXPECT_FALSE(value.contains(userToken));

    // A failing retry keeps it, with the new reason; the next one ends it.
    server().control("POST", "/faults", {{"path", "/_matrix/client/v3/logout"}, {"status", 502}});
    button("openSessionButton")->click();
    ASSERT_TRUE(waitFor([&] { return text("openSessionText").contains("Status 502"); }));
    EXPECT_EQ(server().request("GET", "/_matrix/client/v3/account/whoami", nullptr, userToken).status, 200);
    button("openSessionButton")->click();
    ASSERT_TRUE(waitFor([&] { return !shown("openSessionText"); }));
    EXPECT_EQ(notice(), "Sitzung abgemeldet.");
    EXPECT_EQ(server().request("GET", "/_matrix/client/v3/account/whoami", nullptr, userToken).status, 401);
}

// The owner's identity changes on the server; the window shows the pinned and the served master key and
// pins exactly the one it showed, and nothing while the server serves none.
TEST_F(SettingsWindowTest, AChangedOwnerIdentityIsConfirmedByTheKeyShown)
{
    matrix::crypto::initialiseLibrary(); // identities are the encryption's: without it none is kept
    signInAndStart();
    ASSERT_EQ(bridge.current().detail, "Ende-zu-Ende verschlüsselt");
    BridgeServiceProbe::ignoreSyncs(bridge);
    const std::string owner = settings.parentUserId->toStdString();
    const auto serve = [&](const matrix::crypto::OwnCrossSigning& keys) { serveOwnerIdentity(keys); };
    const auto key = [](const matrix::crypto::OwnCrossSigning& keys) { return masterKey(keys); };
    const auto first = matrix::crypto::OwnCrossSigning::generate();
    const auto second = matrix::crypto::OwnCrossSigning::generate();
    const auto third = matrix::crypto::OwnCrossSigning::generate();
    serve(first);
    BridgeServiceProbe::fetchOwnerKeys(bridge, true);
    QCoreApplication::processEvents();
    EXPECT_FALSE(shown("identityChangeNotice"));

    // No master key served: nothing to confirm, and the owner is not trusted on self-signed devices.
    server().control("POST", "/faults",
                     {{"path", "/_matrix/client/v3/keys/query"},
                      {"status", 200},
                      {"body", {{"device_keys", {{owner, json::object()}}}, {"master_keys", json::object()},
                                {"self_signing_keys", json::object()}, {"failures", json::object()}}}});
    BridgeServiceProbe::fetchOwnerKeys(bridge, true);
    ASSERT_TRUE(waitFor([&] { return shown("identityChangeNotice"); }));
    EXPECT_EQ(text("identityChangeText"), BridgeService::identityMissingText);
    EXPECT_EQ(text("pinnedMasterKey"), keyFingerprint(key(first)));
    EXPECT_EQ(text("servedMasterKey"), "keine");
    EXPECT_FALSE(shown("trustIdentityButton"));
    EXPECT_EQ(bridge.current().detail, BridgeService::identityMissingText);

    // The pinned key served again ends it.
    BridgeServiceProbe::fetchOwnerKeys(bridge, true);
    ASSERT_TRUE(waitFor([&] { return !shown("identityChangeNotice"); }));
    EXPECT_TRUE(waitFor([&] { return text("statusLabel") == "Aktiv"; }));

    serve(second);
    BridgeServiceProbe::fetchOwnerKeys(bridge, true);
    ASSERT_TRUE(waitFor([&] { return shown("identityChangeNotice"); }));
    EXPECT_EQ(text("identityChangeText"), BridgeService::identityChangedText);
    EXPECT_EQ(text("pinnedMasterKey"), keyFingerprint(key(first)));
    EXPECT_EQ(text("servedMasterKey"), keyFingerprint(key(second)));
    ASSERT_TRUE(shown("trustIdentityButton"));

    // The server serves a third key before the click: the click pins nothing and shows the third.
    serve(third);
    BridgeServiceProbe::fetchOwnerKeys(bridge, false);
    ASSERT_EQ(text("servedMasterKey"), keyFingerprint(key(second)));
    button("trustIdentityButton")->click();
    EXPECT_EQ(bridge.ownerIdentityChange(), (matrix::IdentityChange{key(first), key(third)}));
    EXPECT_TRUE(shown("identityRefusal"));
    EXPECT_TRUE(text("identityRefusal").startsWith("Nicht bestätigt: ")) << text("identityRefusal").toStdString();
    EXPECT_EQ(text("servedMasterKey"), keyFingerprint(key(third)));

    button("trustIdentityButton")->click();
    EXPECT_EQ(bridge.ownerIdentityChange(), std::nullopt);
    EXPECT_FALSE(shown("identityChangeNotice"));
    EXPECT_TRUE(waitFor([&] { return text("statusLabel") == "Aktiv"; }));
    // Pinned is the third key: the second served again is a change once more.
    serve(second);
    BridgeServiceProbe::fetchOwnerKeys(bridge, true);
    EXPECT_EQ(bridge.ownerIdentityChange(), (matrix::IdentityChange{key(third), key(second)}));
}

// With encryption running, the dashboard says the owner is not verified yet and asks them in their chat;
// the window follows the verification from the request to its end.
TEST_F(SettingsWindowTest, TheDashboardAsksTheOwnerForAVerificationInTheirChat)
{
    matrix::crypto::initialiseLibrary();
    signInAndStart();
    ASSERT_TRUE(waitFor([&] { return shown("ownerTrust"); }));
    EXPECT_TRUE(text("ownerTrustText").startsWith("Dein Konto ist nicht verifiziert.")) << text("ownerTrustText").toStdString();
    EXPECT_FALSE(shown("verificationPanel"));

    // Until the bridge's first syncs have brought the chat it made, the button says to try again soon.
    ASSERT_TRUE(waitFor([&] {
        if (button("verifyOwnerButton")->isEnabled())
            button("verifyOwnerButton")->click();
        QTest::qWait(100);
        return shown("verificationPanel");
    })) << notice().toStdString();
    EXPECT_EQ(text("verificationText"), "Die Anfrage ist in deinem Chat — nimm sie in deiner Matrix-App an.");
    EXPECT_FALSE(button("verifyOwnerButton")->isEnabled());

    button("cancelVerificationButton")->click();
    ASSERT_TRUE(waitFor([&] { return text("verificationText") == "Die Verifizierung wurde abgebrochen."; }))
        << text("verificationText").toStdString();
    EXPECT_TRUE(button("verifyOwnerButton")->isEnabled());

    // Asked again, and the bridge stops while the owner's device has not answered.
    button("verifyOwnerButton")->click();
    ASSERT_TRUE(waitFor([&] { return bridge.ownerVerification().state().running(); }));
    button("bridgeButton")->click();
    ASSERT_TRUE(waitFor([&] { return text("statusLabel") == "Gestoppt"; }));
    EXPECT_EQ(text("verificationText"), "Die Brücke wurde gestoppt — die Verifizierung ist abgebrochen.");
    EXPECT_FALSE(shown("ownerTrust"));
}

// For an owner verified by emoji, a changed identity is confirmed by a new verification only: the
// notice says so and offers it instead of the confirmation of the key shown.
TEST_F(SettingsWindowTest, AVerifiedOwnersChangedIdentityAsksForANewVerification)
{
    matrix::crypto::initialiseLibrary();
    signInAndStart();
    BridgeServiceProbe::ignoreSyncs(bridge);
    const auto first = matrix::crypto::OwnCrossSigning::generate();
    const auto second = matrix::crypto::OwnCrossSigning::generate();
    serveOwnerIdentity(first);
    BridgeServiceProbe::fetchOwnerKeys(bridge, true);
    // The run's verifier gives way to one that has the owner verified.
    FakeVerifier verifier;
    verifier.trust = matrix::IdentityTrust::verified;
    const QString chat = QStringLiteral("!chat:localhost");
    bridge.ownerVerification().attach(verifier, *settings.parentUserId, [chat] { return std::optional(chat); });

    serveOwnerIdentity(second);
    BridgeServiceProbe::fetchOwnerKeys(bridge, true);
    ASSERT_TRUE(waitFor([&] { return shown("identityChangeNotice"); }));
    EXPECT_EQ(text("identityChangeText"), BridgeService::verifiedIdentityChangedText);
    EXPECT_EQ(text("servedMasterKey"), keyFingerprint(masterKey(second)));
    EXPECT_FALSE(shown("trustIdentityButton"));
    ASSERT_TRUE(shown("identityVerifyButton"));
    EXPECT_EQ(text("identityVerifyButton"), "Mit deinem Konto verifizieren");
    EXPECT_FALSE(shown("ownerTrust")) << "the notice speaks for the owner's trust";

    button("identityVerifyButton")->click();
    ASSERT_TRUE(waitFor([&] { return verifier.calls.contains("requestInRoom " + chat); }));
    ASSERT_TRUE(waitFor([&] { return shown("verificationPanel"); }));
    EXPECT_FALSE(button("identityVerifyButton")->isEnabled());
    verifier.end(QStringLiteral("m.user"), true);

    // The same change for an owner trusted on first use: confirmed by the key shown.
    verifier.trust = matrix::IdentityTrust::firstUse;
    BridgeServiceProbe::fetchOwnerKeys(bridge, true);
    ASSERT_TRUE(waitFor([&] { return text("identityChangeText") == BridgeService::identityChangedText; }));
    EXPECT_TRUE(shown("trustIdentityButton"));
    EXPECT_FALSE(shown("identityVerifyButton"));
    bridge.ownerVerification().detach();
}

} // namespace
