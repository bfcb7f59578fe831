/*
 * Drives the four permission boxes and the full access switch in an opened settings window. The
 * tests click through the fixture and compare a snapshot of the boxes, one string for each, so
 * that ticks and enabled states are checked together. They pin down that ticks live in the window
 * until the save button brings them into the settings record, and that they outlast full access
 * and a change of backend.
 */
#include "window_fixture.h"

#include <QCheckBox>

using namespace zelvo;
using namespace zelvo::test;

namespace {

class PermissionsTest : public WindowTest {
protected:
    void SetUp() override
    {
        provisionSettings();
        open();
    }
    // "name=checked/enabled" of the four boxes.
    QStringList boxes() const
    {
        QStringList list;
        for (const char* name : {"permWeb", "permDocker", "permSmartHome", "permFiles"}) {
            // A box absent from the window yields "permWeb missing" instead of a null access, so
            // the comparison itself reports it.
            auto* box = find<QCheckBox>(name);
            list << (box ? QStringLiteral("%1=%2/%3")
                               .arg(name, box->isChecked() ? "on" : "off", box->isEnabled() ? "enabled" : "disabled")
                         : QStringLiteral("%1 missing").arg(name));
        }
        return list;
    }
};

TEST_F(PermissionsTest, AFreshInstallationAllowsNothing)
{
    EXPECT_EQ(boxes(), QStringList({"permWeb=off/enabled", "permDocker=off/enabled", "permSmartHome=off/enabled",
                                    "permFiles=off/enabled"}));
    EXPECT_FALSE(button("fullAccessSwitch")->isChecked());
    EXPECT_EQ(textOf("permSmartHome"), "Smart Home steuern (Home Assistant via curl)");
}

TEST_F(PermissionsTest, FullAccessDisablesTheBoxesAndKeepsTheirFlags)
{
    click("permWeb");
    click("permFiles");
    EXPECT_EQ(boxes(), QStringList({"permWeb=on/enabled", "permDocker=off/enabled", "permSmartHome=off/enabled",
                                    "permFiles=on/enabled"}));

    click("fullAccessSwitch");
    EXPECT_TRUE(button("fullAccessSwitch")->isChecked());
    EXPECT_EQ(boxes(), QStringList({"permWeb=on/disabled", "permDocker=off/disabled", "permSmartHome=off/disabled",
                                    "permFiles=on/disabled"}));
    // Docker is still unticked, so a click that got through the disabled box would show up as on.
    click("permDocker");
    EXPECT_EQ(boxes()[1], "permDocker=off/disabled");

    click("fullAccessSwitch");
    EXPECT_FALSE(button("fullAccessSwitch")->isChecked());
    EXPECT_EQ(boxes(), QStringList({"permWeb=on/enabled", "permDocker=off/enabled", "permSmartHome=off/enabled",
                                    "permFiles=on/enabled"}));
    EXPECT_TRUE(keychain.operations.isEmpty()) << "the block saves nothing";
    EXPECT_FALSE(settings.permWeb) << "the record holds what is saved";

    click("saveButton");
    ASSERT_TRUE(waitUntil([&] { return notice() == "Einstellungen gespeichert"; }));
    EXPECT_TRUE(settings.permWeb);
    EXPECT_TRUE(settings.permFiles);
    EXPECT_FALSE(settings.permDocker);
    EXPECT_FALSE(settings.fullAccess);
}

TEST_F(PermissionsTest, FlagsSurviveAnotherKindAndUntickingClearsThem)
{
    click("permDocker");
    chooseBackend(BackendKind::geminiCli);
    EXPECT_EQ(find("permDocker"), nullptr);
    // The box was gone in between, so its tick must have been kept outside the widget and put into
    // the new one.
    chooseBackend(BackendKind::claudeCli);
    EXPECT_EQ(boxes()[1], "permDocker=on/enabled");
    click("permDocker");
    EXPECT_EQ(boxes()[1], "permDocker=off/enabled");
}

} // namespace
