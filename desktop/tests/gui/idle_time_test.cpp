// ctest-labels: gui
// The idle time of the owner's X display, read over a connection of its own: the window's
// engine names the display it shows on, and a display that is not there reads as 0.
#include <cstdlib>

#include <gtest/gtest.h>

#include "engine/webkitgtk/gtk_engine.hpp"
#include "platform/linux/idle_time.hpp"
#include "support/xvfb.hpp"

namespace orva::desktop::test {
namespace {

TEST(IdleTime, TheWindowsXDisplayIsReadAndAMissingOneReadsAsZero) {
    Xvfb x;
    ASSERT_TRUE(x.ok());
    setenv("DISPLAY", x.display().c_str(), 1);
    auto engine = open_gtk_engine({});
    ASSERT_TRUE(engine) << engine.error();
    EXPECT_EQ((*engine)->x11_display(), x.display());

    // A server that has just started and seen no input: well under the one-minute warning.
    auto idle = x11_idle_seconds((*engine)->x11_display());
    EXPECT_LT(idle(), 60u);
    EXPECT_LT(idle(), 60u);  // the connection stays usable

    EXPECT_EQ(x11_idle_seconds(std::nullopt)(), 0u);
    EXPECT_EQ(x11_idle_seconds(std::string(":987"))(), 0u);
}

}  // namespace
}  // namespace orva::desktop::test
