/*
 * Runs the program's entry coroutine against recording fakes and checks the order of window and
 * tray calls, the resulting settings and the bridge state. A test may first seed the secure store
 * or preset a fake, then calls startUp once, then reads the shared call log or the fakes. The
 * homeserver and data directory are static and reach the bridge singleton through environment
 * variables, so these must be set before its first use. The fakes and the app belong to a single
 * test.
 */
#include "gui/main.h"

#include "core/bridge/bridge_service.h"
#include "gui/native/native_registry.h"
#include "core/settings/bridge_settings.h"
#include "gui/ui/bridge_app.h"

#include "fake_native_services.h"
#include "memory_secure_store.h"
#include "run_task.h"
#include "test_homeserver.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace zelvo {
namespace {

using test::CallLog;
using test::MemorySecureStore;
using test::FakeScreenInfo;
using test::FakeTray;
using test::FakeWindowManager;
using test::TestHomeserver;

// The program's start-up against fake platform services, the real bridge singleton and the test
// homeserver as the deployment's homeserver.
class StartupTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = new TestHomeserver;
        dataHome = new QTemporaryDir;
        // The bridge singleton reads these when it is first used.
        qputenv("XDG_DATA_HOME", dataHome->path().toUtf8());
        qputenv("ZELVO_HOMESERVER_URL", server->url().toUtf8());
        qputenv("ZELVO_GATEWAY_KEY", server->gatewayKey().toUtf8());
    }
    static void TearDownTestSuite()
    {
        delete server;
        delete dataHome;
    }

    void SetUp() override
    {
        registry.registerSecureStore(std::make_unique<MemorySecureStore>());
        auto screenInfo = std::make_unique<FakeScreenInfo>();
        // Taken before the move below, which leaves screenInfo empty. The registry owns the fake
        // from then on, and the test only looks at it through this pointer.
        screens = screenInfo.get();
        registry.registerScreenInfo(std::move(screenInfo));
        // Tray and window get the same log, so their calls land in one sequence and their order
        // relative to each other can be checked.
        auto trayService = std::make_unique<FakeTray>(log);
        tray = trayService.get();
        registry.registerTray(std::move(trayService));
        auto windowService = std::make_unique<FakeWindowManager>(log);
        window = windowService.get();
        registry.registerWindowManager(std::move(windowService));
    }

    void TearDown() override
    {
        // The singleton outlives the test, so a bridge left running here would carry over into the
        // next one.
        test::runTask(BridgeService::instance().stop());
        // The registry is a member and still exists here, so the app goes before the fakes do. For
        // a test that never started it, app is null and the delete does nothing.
        delete app;
    }

    // Stores settings in the keychain the way an earlier run of the program left them.
    void storeSettings(bool provisioned, bool autostart, bool withToken = true)
    {
        // Writes through the same secure store that main receives with the registry, so this has
        // to run before startUp.
        BridgeSettings settings(registry.secureStore(), server->url());
        if (provisioned) {
            // The homeserver is shared between tests, so the counter runs on across them to keep
            // the names apart: startowner1, then startowner2.
            static int counter = 0;
            const auto owner = server->newPerson(QStringLiteral("startowner%1").arg(++counter));
            const auto ai = server->provisionAi(owner);
            settings.parentUserId = owner.userId;
            settings.aiUserId = ai.userId;
            if (withToken)
                settings.aiAccessToken = ai.token;
            settings.backend = BackendKind::ollama;
        }
        settings.autostartBridge = autostart;
        test::runTask(settings.save());
    }

    // main is a coroutine; runTask returns only when it has finished, so the checks that follow
    // see the completed start-up.
    void startUp() { app = test::runTask(zelvo::main(registry)); }

    QStringList windowCalls() const { return log->calls.filter(QStringLiteral("window.")); }

    static TestHomeserver* server;
    static QTemporaryDir* dataHome;
    NativeRegistry registry;
    // The fakes hold shares of the log, so it stays alive for them although this member is
    // destroyed before the registry declared above it.
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    FakeScreenInfo* screens = nullptr;
    FakeTray* tray = nullptr;
    FakeWindowManager* window = nullptr;
    BridgeApp* app = nullptr;
};

TestHomeserver* StartupTest::server = nullptr;
QTemporaryDir* StartupTest::dataHome = nullptr;

TEST_F(StartupTest, FirstLaunchShapesAndShowsTheWindowThenBuildsTheTray)
{
    startUp();
    ASSERT_NE(app, nullptr);
    EXPECT_FALSE(app->settings().isProvisioned());
    EXPECT_EQ(app->settings().backend, BackendKind::claudeCli);
    // 460x720 is centred in the fake screen's second rectangle, which starts at y 25 and measures
    // 1440x800: x = (1440-460)/2 = 490, y = 25 + (800-720)/2 = 65. The fake's state flags start
    // false, so no leaveFullScreen, unmaximize or restore is expected.
    EXPECT_EQ(log->calls, QStringList({
                              "window.initialise",
                              "window.untilShowable",
                              "window.useNormalTitleBar",
                              "window.setSize 460x720",
                              "window.setPosition 490,65",
                              "window.setSkipTaskbar 1",
                              "window.setTitle ZELVO AI Rivuvu",
                              "window.setPreventClose 1",
                              "window.show",
                              "window.focus",
                              "window.setContent",
                              "tray.setIcon assets/tray_icon.png",
                              "tray.setContextMenu",
                          }));
    EXPECT_EQ(BridgeService::instance().current().state, BridgeState::stopped);
}

TEST_F(StartupTest, WindowLeftFullScreenMaximisedAndMinimisedComesBackNormalOnTheMouseScreen)
{
    window->fullScreen = window->maximized = window->minimized = true;
    screens->screenList.append({QRect(1440, 0, 1920, 1080), QRect(1440, 0, 1920, 1040)});
    // Lies on the second screen, whose x range starts at 1440; the first screen stays in the list
    // so that the choice matters.
    screens->cursor = {2000, 500};
    startUp();
    const QStringList calls = windowCalls();
    // Six entries from the title bar call on: the three odd states are left before size and
    // position are set.
    const QStringList shaping = calls.mid(calls.indexOf("window.useNormalTitleBar"), 6);
    EXPECT_EQ(shaping, QStringList({"window.useNormalTitleBar", "window.leaveFullScreen", "window.unmaximize",
                                    "window.restore", "window.setSize 460x720",
                                    // 1440 + (1920-460)/2, (1040-720)/2
                                    "window.setPosition 2170,160"}));
    EXPECT_TRUE(window->preventClose);
}

// One row of inputs for storeSettings, with the bridge state and tray label that start-up must
// lead to.
struct AutostartCase {
    const char* name;
    bool provisioned;
    bool autostart;
    bool withToken;
    BridgeState expectedState;
    const char* trayLabel;
};

// GoogleTest finds this through the argument's namespace and prints the row's name in failure
// messages.
void PrintTo(const AutostartCase& c, std::ostream* out) { *out << c.name; }

class StartupAutostart : public StartupTest, public ::testing::WithParamInterface<AutostartCase> {};

TEST_P(StartupAutostart, StartsTheBridgeOnlyWhenProvisionedAndAsked)
{
    const AutostartCase& c = GetParam();
    storeSettings(c.provisioned, c.autostart, c.withToken);
    startUp();
    // The tray was built after the start had finished, so its label shows the outcome.
    EXPECT_EQ(BridgeService::instance().current().state, c.expectedState);
    EXPECT_EQ(tray->label("toggle"), QString::fromUtf8(c.trayLabel));
    // The stored wish must survive start-up even when the bridge could not be started.
    EXPECT_EQ(app->settings().autostartBridge, c.autostart);
}

// Only the first row meets all three conditions; each other row takes away exactly one. In the
// last row withToken has no effect, because storeSettings looks at it only for a provisioned
// account.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupAutostart,
    ::testing::Values(AutostartCase{"ProvisionedWithAutostart", true, true, true, BridgeState::running, "Brücke stoppen"},
                      AutostartCase{"ProvisionedWithoutAutostart", true, false, true, BridgeState::stopped, "Brücke starten"},
                      AutostartCase{"AutostartWithoutToken", true, true, false, BridgeState::stopped, "Brücke starten"},
                      AutostartCase{"AutostartNotProvisioned", false, true, true, BridgeState::stopped, "Brücke starten"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace zelvo
