#include "window_fixture.h"

#include "gui/ui/elided_label.h"
#include "gui/ui/notice_bar.h"

using namespace zelvo;
using namespace zelvo::test;

namespace {

class BridgeControlsTest : public WindowTest {
protected:
    void SetUp() override { provisionSettings(); }
};

TEST_F(BridgeControlsTest, StartSavesTheScreenFirstAndTheCardFollowsTheBridge)
{
    settings.backend = BackendKind::ollama;
    open();
    EXPECT_EQ(textOf("bridgeButton"), "Starten");
    EXPECT_EQ(textOf("statusLabel"), "Gestoppt");
    type("modelField", "qwen3");

    click("bridgeButton");
    ASSERT_TRUE(waitUntil([&] { return textOf("statusLabel") == "Fehler"; }, std::chrono::seconds(30)));
    EXPECT_EQ(notice(), "Einstellungen gespeichert");
    // The record was stored before the bridge opened its store (its first keychain read).
    const qsizetype saved = keychain.operations.indexOf("write zelvo_bridge_settings");
    const qsizetype started = keychain.operations.indexOf("read zelvo_bridge_store_key");
    ASSERT_GE(saved, 0);
    ASSERT_GE(started, 0) << keychain.operations.join(", ").toStdString();
    EXPECT_LT(saved, started);
    EXPECT_TRUE(storedJson().contains("\"model\":\"qwen3\""));
    ASSERT_EQ(bridge.current().state, BridgeState::error);
    ASSERT_NE(find<ElidedLabel>("statusDetail"), nullptr);
    EXPECT_EQ(find<ElidedLabel>("statusDetail")->text(), bridge.current().detail.value_or("<none>"));
    EXPECT_EQ(textOf("bridgeButton"), "Starten") << "a bridge in its error state is started again";
}

TEST_F(BridgeControlsTest, AConfigurationThatCannotBeSavedIsNotStarted)
{
    keychain.failingWrites << "zelvo_bridge_settings";
    open();
    click("bridgeButton");
    ASSERT_TRUE(waitUntil([&] { return !keychain.operations.isEmpty(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(keychain.operations, QStringList{"write zelvo_bridge_settings"});
    EXPECT_EQ(bridge.current().state, BridgeState::stopped);
    EXPECT_EQ(notice(), "");
}

TEST_F(BridgeControlsTest, AutostartIsStoredAndRegistered)
{
    open();
    click("autostartSwitch");
    ASSERT_EQ(fakes->autostartCalls, QStringList{"enable"});
    EXPECT_TRUE(settings.autostartBridge);
    EXPECT_TRUE(storedJson().contains("\"autostartBridge\":true"));

    click("autostartSwitch");
    EXPECT_EQ(fakes->autostartCalls, QStringList({"enable", "disable"}));
    EXPECT_FALSE(button("autostartSwitch")->isChecked());
    EXPECT_TRUE(storedJson().contains("\"autostartBridge\":false"));
    EXPECT_EQ(notice(), "");
}

TEST_F(BridgeControlsTest, AutostartFlipsBackWhenTheLoginItemCannotBeRegistered)
{
    fakes->autostartFailure =
        std::make_exception_ptr(GeneralError("Autostart aktivieren fehlgeschlagen: keine Berechtigung"));
    open();
    click("autostartSwitch");
    ASSERT_TRUE(waitUntil([&] { return !notice().isEmpty(); }));
    EXPECT_EQ(notice(), "Autostart fehlgeschlagen: Exception: Autostart aktivieren fehlgeschlagen: keine Berechtigung");
    EXPECT_FALSE(button("autostartSwitch")->isChecked());
    EXPECT_FALSE(settings.autostartBridge);
    EXPECT_TRUE(storedJson().contains("\"autostartBridge\":false")) << storedJson().toStdString();
    EXPECT_EQ(keychain.operations.count("write zelvo_bridge_settings"), 2);
}

TEST_F(BridgeControlsTest, ResetNeedsARunningBridgeAndAsksNothingOtherwise)
{
    open();
    EXPECT_EQ(textOf("resetChatButton"), "Chat zurücksetzen");
    click("resetChatButton");
    EXPECT_EQ(notice(), "Bitte zuerst die Brücke starten.");
    EXPECT_EQ(fakes->confirmations, 0);
}

TEST_F(BridgeControlsTest, NoticesVanishByThemselves)
{
    open();
    click("resetChatButton");
    ASSERT_EQ(notice(), "Bitte zuerst die Brücke starten.");
    EXPECT_TRUE(waitUntil([&] { return notice().isEmpty(); }, std::chrono::milliseconds(NoticeBar::lifetimeMs * 3)));
}

} // namespace
