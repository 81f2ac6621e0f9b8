#pragma once
// Device map: one record per device served (the device itself included) with its
// DPs parsed from the DP schema, kept in dev_map (id -> record) and dev_list.
//
// Record lifetime is counted: a lookup that hands out a record or one of its DPs
// takes a reference that its handle releases. Unbinding marks the record and takes
// it out of the map; the delayed sweep frees it once no handle is left, and re-arms
// itself while one is.
#include <cstdint>
#include <utility>

#include "zubo_base/msg_queue.h"
#include "zubo_iot_sdk/dp_schema.h"
#include "zubo_iot_sdk/ws_db_gw.h"

inline constexpr uint32_t GW_DEV_MAP_BUCKETS = 5;
inline constexpr uint32_t DEV_UNBIND_SWEEP_MS = 2000;
inline constexpr uint32_t DEV_LOOKUP_SWEEP_MS = 1500;

// The DP engine's state of a device, carried over when the device is bound again.
struct DevRuntime {
  uint32_t bind_time;  // POSIX seconds of the attach
};

struct DevCntl {
  DevCntl* next;  // dev_list
  DevIf dev_if;
  int attach;      // 1 with DPs, 0 bound without
  int preprocess;  // 1 when a DP of the schema has "passive"
  DevRuntime rt;
  uint8_t deleted;  // unbound, awaiting the sweep
  uint8_t dp_num;
  uint32_t refs;  // handles out
  // dp_num entries follow the record in the same allocation.
  DpCntl* dp() { return reinterpret_cast<DpCntl*>(this + 1); }
};
static_assert(sizeof(DevCntl) % alignof(DpCntl) == 0);

void dev_cntl_release(DevCntl* dev);

// A counted reference to a record; empty when the lookup found none.
class DevHandle {
 public:
  DevHandle() = default;
  explicit DevHandle(DevCntl* counted) : dev_(counted) {}
  DevHandle(DevHandle&& other) noexcept : dev_(std::exchange(other.dev_, nullptr)) {}
  DevHandle& operator=(DevHandle&& other) noexcept {
    if (this != &other) {
      reset();
      dev_ = std::exchange(other.dev_, nullptr);
    }
    return *this;
  }
  DevHandle(const DevHandle&) = delete;
  DevHandle& operator=(const DevHandle&) = delete;
  ~DevHandle() { reset(); }

  DevCntl* get() const { return dev_; }
  DevCntl* operator->() const { return dev_; }
  explicit operator bool() const { return dev_ != nullptr; }
  void reset() { dev_cntl_release(std::exchange(dev_, nullptr)); }

 private:
  DevCntl* dev_ = nullptr;
};

// One DP of a record, holding the record's reference.
class DpHandle {
 public:
  DpHandle() = default;
  DpHandle(DevHandle dev, DpCntl* dp) : dev_(std::move(dev)), dp_(dp) {}

  DpCntl* get() const { return dp_; }
  DpCntl* operator->() const { return dp_; }
  DevCntl* dev() const { return dev_.get(); }
  explicit operator bool() const { return dp_ != nullptr; }

 private:
  DevHandle dev_;
  DpCntl* dp_ = nullptr;
};

// Binds a device with the DPs of the schema text. An attached record with the same
// schema id stays (0); a record without DPs or with another schema id is replaced.
int __gw_lc_bind_device(const DevIf* dev_if, const char* schema);
// With the schema stored under the record's schema id, or without DPs.
int gw_lc_bind_device_pk(const DevIf* dev_if, bool with_schema);
int __gw_lc_bind_dev_not_attach_dp(const DevIf* dev_if);
// The device itself, from gw_if; with its stored schema unless registered only.
int __gw_single_dev_bind();

// The caller holds the map lock.
int __gw_lc_unbind_device_unlock(const char* id);
int gw_lc_unbind_device(const char* id);

// The record of a bound device without a reference: valid while the caller holds
// the map lock.
DevCntl* __get_dev_cntl_unlock(const char* id);
DevCntl* get_dev_cntl_nolock(const char* id);

// Postpones the sweep to 1.5 s from now, then looks up.
DevHandle get_dev_cntl(const char* id);
// The device itself; empty while unregistered.
DevHandle get_gw_dev_cntl();
// A DP of a device (null id: the device itself); does not postpone the sweep.
DpHandle get_dev_dp_cntl(const char* id, uint8_t dpid);

int gw_dev_map_lock();
int gw_dev_map_unlock();

// The sweep (timer message tm_dev_delete).
void __tmm_dev_delete(TimerMsg* tm);
