/*
 * Checks adapter_platform_init: the log level is 4 afterwards, and a print call with a null first
 * argument is refused with -1002. Unless the pool is bypassed, a cJSON item goes back through
 * FreeToPool.
 */
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "zubo_adapter/adapter_init.h"
#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"

namespace {

TEST(AdapterInitTest, BringsUpLogPoolAndJsonAllocator) {
  ASSERT_EQ(adapter_platform_init(), 0);
  uint32_t level = 0;
  ASSERT_EQ(uni_log_get_level(&level), 0);
  EXPECT_EQ(level, 4u);
  EXPECT_EQ(uni_log_print(nullptr, LOG_LEVEL_TRACE, "f.c", 1, "f", "m"), -1002);
  if (ZUBO_MEM_POOL_BYPASS) return;
  // JSON items now come from the pool's partitions.
  cJSON* item = cJSON_CreateNull();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(FreeToPool(item), 0);
}

}  // namespace
