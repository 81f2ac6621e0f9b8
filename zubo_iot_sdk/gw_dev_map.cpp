// Device map and DP schema binding.
#include "zubo_iot_sdk/gw_dev_map.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_error.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/gw_cntl.h"

namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// refs counts the handles given out for a record; it is atomic because dev_cntl_release changes it
// without the map lock.
std::atomic_ref<uint32_t> refs_of(DevCntl* dev) { return std::atomic_ref<uint32_t>(dev->refs); }

// Does nothing while tm_dev_delete is still null, so lookups and unbinds work before the timer
// exists.
void arm_sweep(uint32_t ms) {
  TimerMsg* tm = get_gw_cntl()->tm_dev_delete;
  if (tm != nullptr) cmmod_start_tm_msg(tm, ms, TIMER_ONCE);
}

// One zeroed block holds the record and its dp_num DpCntl entries, so refs, deleted and attach all
// start at 0.
DevCntl* alloc_record(int dp_num) {
  const size_t bytes = sizeof(DevCntl) + sizeof(DpCntl) * static_cast<size_t>(dp_num);
  auto* dev = static_cast<DevCntl*>(Malloc(static_cast<int>(bytes)));
  if (dev != nullptr) memset(dev, 0, bytes);
  return dev;
}

void free_record(DevCntl* dev) {
  for (int i = 0; i < dev->dp_num; ++i) dp_cntl_free_values(&dev->dp()[i]);
  Free(dev);
}

// Links a new record into the map and the list; the map lock is held.
int link_record(DevCntl* dev) {
  GwCntl* gw = get_gw_cntl();
  // The map put comes first; if it fails, the list and dev_num are untouched and the caller frees
  // the record.
  if (hashmap_put(gw->dev_map, dev->dev_if.id, dev) != UNI_OK) {
    PR_ERR("hashmap put fail dev_id:%s", dev->dev_if.id);
    return UNI_MALLOC_FAILED;
  }
  dev->next = gw->dev_list;
  gw->dev_list = dev;
  ++gw->dev_num;
  return UNI_OK;
}

// Marks a bound record unbound and takes it out of the map; the map lock is held.
void unbind_record(DevCntl* dev) {
  GwCntl* gw = get_gw_cntl();
  // The record leaves the map but stays in dev_list, so new lookups miss it while existing handles
  // still point to it; __tmm_dev_delete frees it later.
  dev->deleted = 1;
  arm_sweep(DEV_UNBIND_SWEEP_MS);
  --gw->dev_num;
  if (hashmap_remove(gw->dev_map, dev->dev_if.id, dev) != UNI_OK) PR_ERR("hashmap remove fail dev_id:%s", dev->dev_if.id);
  PR_NOTICE("unbind ok.curr dev num:%d", gw->dev_num);
}

// Parses the schema into a new record for dev_if.
int build_record(const DevIf* dev_if, const char* schema, const DevCntl* old, DevCntl** out) {
  cJSON* parsed = nullptr;
  int dp_num = 0;
  int rc = dp_schema_load(schema, &parsed, &dp_num);
  if (rc != UNI_OK) return rc;
  // The parse tree is owned from here, so it is deleted on every return below, including a failed
  // fill.
  const JsonPtr root(parsed, cJSON_Delete);
  DevCntl* dev = alloc_record(dp_num);
  if (dev == nullptr) {
    PR_ERR("malloc fail dpnum %d", dp_num);
    return UNI_MALLOC_FAILED;
  }
  dev->dev_if = *dev_if;
  // A rebind carries over the old record's runtime data; the caller then overwrites bind_time.
  if (old != nullptr) dev->rt = old->rt;
  dev->dp_num = static_cast<uint8_t>(dp_num);
  int i = 0;
  // The i-th schema child fills the i-th DP slot, counted by dp_schema_load; if any fill fails,
  // the partly built record is freed.
  for (const cJSON* obj = root->child; obj != nullptr; obj = obj->next, ++i) {
    rc = dp_schema_fill(obj, &dev->dp()[i], &dev->preprocess);
    if (rc != UNI_OK) {
      free_record(dev);
      return rc;
    }
  }
  *out = dev;
  return UNI_OK;
}

DevHandle counted(DevCntl* dev) {
  if (dev == nullptr) return {};
  // The count is taken while callers hold dev_mutex, so the sweep cannot free the record between
  // the lookup and the increment.
  refs_of(dev).fetch_add(1);
  return DevHandle(dev);
}

}  // namespace

void dev_cntl_release(DevCntl* dev) {
  if (dev != nullptr) refs_of(dev).fetch_sub(1);
}

int __gw_lc_bind_device(const DevIf* dev_if, const char* schema) {
  if (dev_if == nullptr || schema == nullptr) {
    PR_ERR("Invalid Param");
    return UNI_INVALID_PARM;
  }
  MutexGuard lock(get_gw_cntl()->dev_mutex);
  DevCntl* old = __get_dev_cntl_unlock(dev_if->id);
  // A record that is already attached with the same schema id is kept; any other existing record
  // is replaced.
  if (old != nullptr && old->attach == 1 && strcmp(old->dev_if.s_id, dev_if->s_id) == 0) {
    PR_NOTICE("dev %s already bind and attach.Skip", dev_if->id);
    return UNI_OK;
  }
  PR_DEBUG("dev %s bind schema %s", dev_if->id, dev_if->s_id);
  DevCntl* dev = nullptr;
  int rc = build_record(dev_if, schema, old, &dev);
  if (rc != UNI_OK) return rc;
  // The new record is linked before the old one is unbound, so a failure leaves the old one bound.
  // dev_num goes, for example, 3 to 4 and back to 3.
  rc = link_record(dev);
  if (rc != UNI_OK) {
    free_record(dev);
    return rc;
  }
  if (old != nullptr) unbind_record(old);
  dev->attach = 1;
  dev->rt.bind_time = uni_time_get_posix();
  PR_NOTICE("Bind Dev Attach Success %s %d", dev->dev_if.id, get_gw_cntl()->dev_num);
  return UNI_OK;
}

int __gw_lc_bind_dev_not_attach_dp(const DevIf* dev_if) {
  if (dev_if == nullptr) {
    PR_ERR("Invalid Param");
    return UNI_INVALID_PARM;
  }
  MutexGuard lock(get_gw_cntl()->dev_mutex);
  if (__get_dev_cntl_unlock(dev_if->id) != nullptr) {
    PR_NOTICE("dev %s Already In List. Return", dev_if->id);
    return UNI_OK;
  }
  // A record without DPs; Free alone is enough on failure because there are no DP values.
  DevCntl* dev = alloc_record(0);
  if (dev == nullptr) {
    PR_ERR("Malloc Fail");
    return UNI_MALLOC_FAILED;
  }
  dev->dev_if = *dev_if;
  const int rc = link_record(dev);
  if (rc != UNI_OK) {
    Free(dev);
    return rc;
  }
  PR_NOTICE("Bind Dev No Attach Success %s %d", dev->dev_if.id, get_gw_cntl()->dev_num);
  return UNI_OK;
}

int gw_lc_bind_device_pk(const DevIf* dev_if, bool with_schema) {
  if (dev_if == nullptr) {
    PR_ERR("Invalid Param");
    return UNI_INVALID_PARM;
  }
  if (!with_schema) return __gw_lc_bind_dev_not_attach_dp(dev_if);
  char* schema = nullptr;
  int rc = wd_dev_schema_read(dev_if->s_id, &schema);
  if (rc != UNI_OK) {
    PR_ERR("dev %s read schema fails", dev_if->id);
    return rc;
  }
  rc = __gw_lc_bind_device(dev_if, schema);
  // The schema buffer is freed whatever the bind returns.
  wd_common_free(reinterpret_cast<uint8_t*>(schema));
  return rc;
}

int __gw_single_dev_bind() {
  const GwIf& gw_if = get_gw_cntl()->gw_if;
  DevIf di{};
  memcpy(di.id, gw_if.id, sizeof di.id);
  memcpy(di.sw_ver, gw_if.swv, sizeof di.sw_ver);
  memcpy(di.s_id, gw_if.s_id, sizeof di.s_id);
  memcpy(di.pk, gw_if.pk, sizeof di.pk);
  di.tp = gw_if.dtp;
  di.bind = 1;
  di.sync = 0;
  // A schema is attached unless the state is registered; in that state the record is bound without
  // DPs.
  return gw_lc_bind_device_pk(&di, get_gw_wsm_stat() != GW_REGISTERED);
}

int __gw_lc_unbind_device_unlock(const char* id) {
  if (id == nullptr) {
    PR_ERR("Invalid Param");
    return UNI_INVALID_PARM;
  }
  PR_DEBUG("unbind dev:%s", id);
  GwCntl* gw = get_gw_cntl();
  void* found = nullptr;
  // An unknown id and an already unbound id both return UNI_OK, so repeating an unbind is
  // harmless.
  if (hashmap_get(gw->dev_map, id, &found) != UNI_OK) {
    PR_NOTICE("not find. curr dev num:%d", gw->dev_num);
    return UNI_OK;
  }
  auto* dev = static_cast<DevCntl*>(found);
  if (dev->deleted != 0) {
    PR_NOTICE("device is already unbinded");
    return UNI_OK;
  }
  unbind_record(dev);
  return UNI_OK;
}

int gw_lc_unbind_device(const char* id) {
  MutexGuard lock(get_gw_cntl()->dev_mutex);
  return __gw_lc_unbind_device_unlock(id);
}

DevCntl* __get_dev_cntl_unlock(const char* id) {
  if (id == nullptr) return nullptr;
  void* found = nullptr;
  if (hashmap_get(get_gw_cntl()->dev_map, id, &found) != UNI_OK) return nullptr;
  auto* dev = static_cast<DevCntl*>(found);
  if (dev->deleted != 0) {
    PR_ERR("ERR dev is deleted.should not in hashmap. %s", id);
    return nullptr;
  }
  return dev;
}

DevCntl* get_dev_cntl_nolock(const char* id) { return __get_dev_cntl_unlock(id); }

DevHandle get_dev_cntl(const char* id) {
  // Each lookup arms the sweep before it takes the lock.
  arm_sweep(DEV_LOOKUP_SWEEP_MS);
  MutexGuard lock(get_gw_cntl()->dev_mutex);
  return counted(__get_dev_cntl_unlock(id));
}

DevHandle get_gw_dev_cntl() {
  // Before registration there is no gateway record to return.
  if (get_gw_wsm_stat() == GW_UNREGISTERED) return {};
  return get_dev_cntl(get_gw_cntl()->gw_if.id);
}

DpHandle get_dev_dp_cntl(const char* id, uint8_t dpid) {
  GwCntl* gw = get_gw_cntl();
  MutexGuard lock(gw->dev_mutex);
  // A null id means the device's own record.
  DevCntl* dev = __get_dev_cntl_unlock(id != nullptr ? id : gw->gw_if.id);
  if (dev == nullptr) return {};
  for (int i = 0; i < dev->dp_num; ++i) {
    DpCntl* dp = &dev->dp()[i];
    // The DP lives in the counted record's block, so the pointer stays usable while the handle
    // holds the count.
    if (dp->dp_desc.dpid == dpid) return {counted(dev), dp};
  }
  return {};
}

// For callers of the _unlock and nolock functions, which expect dev_mutex to be held already.
int gw_dev_map_lock() { return MutexLock(get_gw_cntl()->dev_mutex); }

int gw_dev_map_unlock() { return MutexUnLock(get_gw_cntl()->dev_mutex); }

void __tmm_dev_delete(TimerMsg*) {
  PR_DEBUG("dev delete -->>");
  bool held = false;
  {
    GwCntl* gw = get_gw_cntl();
    MutexGuard lock(gw->dev_mutex);
    // Walking a pointer to each link lets a record be unlinked without tracking its predecessor;
    // deleted records that still have handles are kept.
    for (DevCntl** link = &gw->dev_list; *link != nullptr;) {
      DevCntl* dev = *link;
      if (dev->deleted == 0) {
        link = &dev->next;
      } else if (refs_of(dev).load() != 0) {
        held = true;
        link = &dev->next;
      } else {
        *link = dev->next;
        free_record(dev);
      }
    }
  }
  // The timer is armed again after the lock is released, so held records are checked on a later
  // pass.
  if (held) arm_sweep(DEV_LOOKUP_SWEEP_MS);
  PR_DEBUG("dev delete <<--");
}
