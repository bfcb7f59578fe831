/*
 * Checks the whole tray menu for four bridge states: the entries stay the same and only the
 * toggle's label follows the state. A ToggleCase pairs a state with its label, and the
 * parameterised test builds the expected list from it.
 */
#include "gui/ui/tray_menu.h"

#include <gtest/gtest.h>

namespace zelvo {
namespace {

struct ToggleCase {
    BridgeState state;
    const char* label;
};

// GoogleTest calls this to show the parameter in its output, instead of dumping the struct's
// bytes.
void PrintTo(const ToggleCase& c, std::ostream* out) { *out << "state " << int(c.state) << " → " << c.label; }

class TrayMenuToggle : public ::testing::TestWithParam<ToggleCase> {};

TEST_P(TrayMenuToggle, FiveEntriesWithTheToggleLabelOfTheState)
{
    const QList<TrayMenuItem> menu = trayMenu(GetParam().state);
    // Comparing complete lists also pins order, ids and separators, so an added or moved entry
    // fails in every state.
    const QList<TrayMenuItem> expected{
        TrayMenuItem::item("show", QStringLiteral("Einstellungen öffnen")),
        TrayMenuItem::separatorItem(),
        TrayMenuItem::item("toggle", QString::fromUtf8(GetParam().label)),
        TrayMenuItem::separatorItem(),
        TrayMenuItem::item("quit", QStringLiteral("Beenden")),
    };
    EXPECT_EQ(menu, expected);
}

// A start in progress can be stopped; a failed one offers to start again.
INSTANTIATE_TEST_SUITE_P(States, TrayMenuToggle,
                         ::testing::Values(ToggleCase{BridgeState::stopped, "Brücke starten"},
                                           ToggleCase{BridgeState::starting, "Brücke stoppen"},
                                           ToggleCase{BridgeState::running, "Brücke stoppen"},
                                           ToggleCase{BridgeState::error, "Brücke starten"}));

} // namespace
} // namespace zelvo
