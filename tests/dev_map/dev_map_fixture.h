#pragma once
// The device map as the device core's init sets it up: the record's two mutexes,
// the 5-bucket map and the sweep's timer message on the common message module;
// and a settings database for stored schemas.
#include <string>
#include <vector>

#include "tests/ws_db/ws_db_fixture.h"
#include "zubo_base/cmmod.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/gw_dev_map.h"

struct DevMapTest : WsDbTest {
  GwCntl* gw = get_gw_cntl();

  // The gateway record is the process's: set up by the first test, as once at
  // init, and left by every test without records.
  void SetUp() override {
    WsDbTest::SetUp();
    if (gw->dev_map != nullptr) return;
    if (gw->mutex == nullptr) {  // another fixture of the process may have made it
      ASSERT_EQ(CreateMutexAndInit(&gw->mutex), 0);
    }
    ASSERT_EQ(CreateMutexAndInit(&gw->dev_mutex), 0);
    gw->dev_map = hashmap_create(GW_DEV_MAP_BUCKETS, nullptr, nullptr);
    ASSERT_NE(gw->dev_map, nullptr);
    ASSERT_EQ(cmmod_init(), 0);
    ASSERT_EQ(cmmod_cr_tm_msg_hand(__tmm_dev_delete, nullptr, &gw->tm_dev_delete), 0);
  }

  void TearDown() override {
    std::vector<std::string> bound;
    gw_dev_map_lock();
    for (DevCntl* d = gw->dev_list; d != nullptr; d = d->next)
      if (d->deleted == 0) bound.emplace_back(d->dev_if.id);
    gw_dev_map_unlock();
    for (const auto& id : bound) gw_lc_unbind_device(id.c_str());
    __tmm_dev_delete(gw->tm_dev_delete);
    WsDbTest::TearDown();
  }

  // Records still allocated: bound ones and unbound ones awaiting the sweep.
  int records() {
    gw_dev_map_lock();
    int n = 0;
    for (DevCntl* d = gw->dev_list; d != nullptr; d = d->next) ++n;
    gw_dev_map_unlock();
    return n;
  }

  static DevIf dev(const char* id, const char* s_id = "s1") {
    DevIf d{};
    set_text(d.id, id);
    set_text(d.s_id, s_id);
    return d;
  }
};

// One DP object of the schema text.
inline std::string dp_obj(int id, const std::string& prop = R"({"type":"bool"})", const std::string& extra = "") {
  return R"({"id":)" + std::to_string(id) + R"(,"mode":"rw")" + extra + R"(,"property":)" + prop + "}";
}

inline std::string schema_of(int n, int first_id = 1) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + dp_obj(first_id + i);
  return s + "]";
}
