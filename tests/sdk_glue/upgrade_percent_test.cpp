// The application's share of a firmware download, without the device core's cap.
#include <gtest/gtest.h>

#include <cstdint>

#include "src/Control/SdkGlue.h"

namespace {

TEST(UpgradePercent, ApplicationShareWithoutTheCap) {
  const struct {
    uint32_t offset, total, percent;
  } app[] = {{500, 1000, 49}, {0, 1000, 0}, {999, 1000, 99}, {3000000000u, 4000000000u, 74}, {1000, 1000, 99}};
  for (const auto& c : app) EXPECT_EQ(UpgradeProgress(c.offset, c.total), c.percent) << c.offset;
}

}  // namespace
