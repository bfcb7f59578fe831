/*
 * Tests the status card through what it paints and says, reading its child widgets by object name.
 * One test hands made-up statuses straight to showStatus() with a bridge that is never started;
 * the other lets a bridge's own start and stop drive the card.
 */
#include "window_fixture.h"

#include "gui/ui/elided_label.h"
#include "gui/ui/status_card.h"

using namespace zelvo;
using namespace zelvo::test;

namespace {

// The colour in the middle of the card's dot, as drawn.
QColor dotColor(StatusCard& card)
{
    QWidget* dot = card.findChild<QWidget*>("statusDot");
    const QImage image = dot->grab().toImage();
    // The image is measured in its own pixels, so the centre holds at any display scale.
    return image.pixelColor(image.rect().center());
}

struct CardCase {
    BridgeStatus status;
    QString label;
    QString detail;
    // Hues are degrees and the range doesn't wrap: for the error case's 0 to 12, a red at 350
    // would fail.
    int hueLow, hueHigh; // -1: a grey without hue
};

TEST(StatusCardTest, ShowsEachStateInItsColourWithTheDetail)
{
    const CardCase cases[] = {
        {{BridgeState::stopped, std::nullopt, std::nullopt}, "Gestoppt", "", -1, -1},
        {{BridgeState::starting, std::nullopt, std::nullopt}, "Startet…", "", 20, 45},
        {{BridgeState::running, "Ende-zu-Ende verschlüsselt", QDateTime::currentDateTime()}, "Aktiv",
         "Ende-zu-Ende verschlüsselt", 90, 160},
        {{BridgeState::error, "Sync-Fehler: Verbindung abgelehnt", std::nullopt}, "Fehler",
         "Sync-Fehler: Verbindung abgelehnt", 0, 12},
    };
    QTemporaryDir dir;
    BridgeService bridge({dir.path(), [] { return QString(); }, nullptr, [] { return true; }});
    StatusCard card(bridge);
    card.resize(400, 48);
    for (const CardCase& c : cases) {
        SCOPED_TRACE(c.label.toStdString());
        card.showStatus(c.status);
        EXPECT_EQ(card.findChild<QLabel*>("statusLabel")->text(), c.label);
        EXPECT_EQ(card.findChild<ElidedLabel*>("statusDetail")->text(), c.detail);
        const QColor color = dotColor(card);
        if (c.hueLow < 0) {
            // Grey is told by low saturation (of 255), since a faintly tinted grey still reports
            // some hue.
            EXPECT_LT(color.hslSaturation(), 40) << color.name().toStdString();
        } else {
            EXPECT_GT(color.hslSaturation(), 100) << color.name().toStdString();
            EXPECT_GE(color.hslHue(), c.hueLow) << color.name().toStdString();
            EXPECT_LE(color.hslHue(), c.hueHigh) << color.name().toStdString();
        }
    }
}

TEST(StatusCardTest, StartsFromTheBridgesStatusAndFollowsIt)
{
    QTemporaryDir dir;
    MemorySecureStore keychain;
    BridgeSettings unprovisioned(keychain, QStringLiteral("http://127.0.0.1:9"));
    BridgeService bridge({dir.path(), [] { return QString(); }, nullptr, [] { return true; }});
    runTask(bridge.start(unprovisioned));
    // Built only after the start has finished, so the card must read the current status itself; no
    // later signal brings it.
    StatusCard card(bridge);
    EXPECT_EQ(card.findChild<QLabel*>("statusLabel")->text(), "Fehler");
    EXPECT_EQ(card.findChild<ElidedLabel*>("statusDetail")->text(), "Nicht angemeldet");

    runTask(bridge.stop());
    // The card may hear of the stop only through the event loop, hence the wait.
    EXPECT_TRUE(waitUntil([&] { return card.findChild<QLabel*>("statusLabel")->text() == "Gestoppt"; }));
    EXPECT_EQ(card.findChild<ElidedLabel*>("statusDetail")->text(), "");
}

} // namespace
