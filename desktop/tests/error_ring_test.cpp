#include "app/error_ring.hpp"

#include <string>

#include <gtest/gtest.h>

namespace orva::desktop {
namespace {

TEST(ErrorRing, TheTwentyFirstLineDropsTheFirst) {
    ErrorRing ring;
    for (int i = 1; i <= 21; ++i) ring.note("line " + std::to_string(i));
    ASSERT_EQ(ring.lines().size(), 20u);
    EXPECT_EQ(ring.lines().front(), "line 2");
    EXPECT_EQ(ring.lines().back(), "line 21");
}

}  // namespace
}  // namespace orva::desktop
