#include "gui/ui/window_placement.h"

#include <gtest/gtest.h>

namespace zelvo {
namespace {

const QSize window{460, 720};
// A laptop screen with a menu bar and Dock, and a larger screen to its right without either.
const ScreenGeometry laptop{QRect(0, 0, 1440, 900), QRect(0, 25, 1440, 800)};
const ScreenGeometry external{QRect(1440, -200, 2560, 1440), QRect(1440, -200, 2560, 1440)};

struct PlacementCase {
    const char* name;
    QList<ScreenGeometry> screens;
    QPoint cursor;
    QPoint expected;
};

void PrintTo(const PlacementCase& c, std::ostream* out) { *out << c.name; }

class WindowPlacement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(WindowPlacement, CentresInTheVisibleAreaOfTheScreenUnderTheMouse)
{
    const PlacementCase& c = GetParam();
    EXPECT_EQ(centredPosition(window, c.screens, c.cursor), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Screens, WindowPlacement,
    ::testing::Values(
        // (1440-460)/2 = 490; 25 + (800-720)/2 = 65: the visible area, not the frame, decides.
        PlacementCase{"OneScreenVisibleArea", {laptop}, {10, 10}, {490, 65}},
        PlacementCase{"MouseOnSecondScreen", {laptop, external}, {2000, 100}, {1440 + 1050, -200 + 360}},
        PlacementCase{"MouseOnNoScreenTakesTheFirst", {laptop, external}, {-500, -500}, {490, 65}},
        PlacementCase{"NoVisibleAreaKnownUsesTheFrame", {{QRect(0, 0, 1000, 1000), std::nullopt}}, {1, 1}, {270, 140}},
        // A screen smaller than the window: centred all the same, reaching past its edges.
        PlacementCase{"SmallScreen", {{QRect(0, 0, 400, 600), QRect(0, 0, 400, 600)}}, {1, 1}, {-30, -60}},
        PlacementCase{"NoScreensAtAll", {}, {1, 1}, {0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace zelvo
