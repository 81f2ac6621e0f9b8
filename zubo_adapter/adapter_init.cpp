// SDK base pre-init.
#include "zubo_adapter/adapter_init.h"

#include <cjson/cJSON.h>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_network.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/uni_time.h"

namespace {

// Adapts cJSON's size_t allocator signature to Malloc, which takes an int.
void* json_malloc(size_t size) { return Malloc(static_cast<int>(size)); }

}  // namespace

// Each step runs only if the one before returned UNI_OK; steps already done are not undone on a
// later failure.
int adapter_platform_init() {
  int rc = uni_platform_init();
  if (rc != UNI_OK) return rc;
  rc = uni_log_create_manage(ADAPTER_LOG_LEVEL, ADAPTER_LOG_LINE_SIZE, uni_log_output);
  if (rc != UNI_OK) return rc;
  rc = unw_init_dns_cache();
  if (rc != UNI_OK) return rc;
  rc = InitDefaultMemPool();
  if (rc != UNI_OK) return rc;
  // Installed after the pool exists, so cJSON's allocations go through Malloc and Free.
  cJSON_Hooks hooks{json_malloc, Free};
  cJSON_InitHooks(&hooks);
  return uni_time_init();
}
