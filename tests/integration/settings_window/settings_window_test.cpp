#include "backends/backend.h"
#include "bridge/bridge_service.h"
#include "bridge/store_key.h"
#include "bridge/zelvo_http_client.h"
#include "settings/bridge_settings.h"
#include "ui/settings_window.h"

#include "memory_secure_store.h"
#include "homeserver_test.h"
#include "qt_printers.h"
#include "run_task.h"

#include "matrix/store/schema.h"
#include "matrix/store/sqlite.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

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
        d.bridge = &bridge;
        window = std::make_unique<SettingsWindow>(settings, d);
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

    // Rows of any store name in every table of the bridge's store file; none when there is no file.
    qint64 storeRows() const
    {
        const QString path = QDir(storeDir.path()).filePath(BridgeService::storeFileName);
        if (!QFile::exists(path))
            return 0;
        matrix::sqlite::Database db(path);
        qint64 rows = 0;
        for (const char* const* table = matrix::detail::storeTables; *table; ++table) {
            matrix::sqlite::Statement count(db, (std::string("SELECT count(*) FROM ") + *table).c_str());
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
    std::unique_ptr<SettingsWindow> window;
    int questions = 0;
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
        json fault; // on the AI account's logout; null for none
        bool loggedOut;
    };
    const Case cases[] = {
        {"homeserver answers", nullptr, true},
        {"homeserver holds the logout for 20 seconds", {{"path_regex", "/logout$"}, {"delay_ms", 20000}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        signInAndStart();
        const QString token = settings.aiAccessToken.value_or(QString());
        ASSERT_GT(storeRows(), 0);
        ASSERT_TRUE(keychain.items.contains(detail::storeKeyItem));
        if (!c.fault.is_null())
            server().control("POST", "/faults", c.fault);

        QElapsedTimer clock;
        clock.start();
        button("logoutButton")->click();
        ASSERT_TRUE(waitFor([&] { return shown("loginButton"); }));
        EXPECT_LT(clock.elapsed(), 12000);
        EXPECT_EQ(bridge.current().state, BridgeState::stopped);
        EXPECT_EQ(storeRows(), 0);
        EXPECT_FALSE(keychain.items.contains(detail::storeKeyItem));

        const std::vector<json> logouts = logoutsWith(token);
        ASSERT_EQ(logouts.size(), 1u);
        EXPECT_EQ(logouts[0].value("x-zelvo-auth", ""), server().gatewayKey().toStdString());
        EXPECT_EQ(logouts[0].value("user-agent", ""), detail::ZelvoHttpClient::userAgent.toStdString());
        const int whoami = server().request("GET", "/_matrix/client/v3/account/whoami", nullptr, token).status;
        EXPECT_EQ(whoami, c.loggedOut ? 401 : 200);
        server().control("DELETE", "/faults");
    }
}

} // namespace
