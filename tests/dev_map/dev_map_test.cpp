// Device map: binding with and without DPs, rebinding, unbinding, lookups and the
// counted lifetime of records.
#include <atomic>
#include <thread>
#include <vector>

#include "tests/dev_map/dev_map_fixture.h"
#include "tests/support/wait.h"

namespace {

// The first bare bind creates one record. A second bare bind for the same id returns 0 without
// adding another, so dev_num and records() both stay at 1. A bind with a schema then puts a new
// record in its place, and the bare record stays counted until __tmm_dev_delete sweeps it.
TEST_F(DevMapTest, BindWithoutDpsOnceThenReplacedByBindingWithDps) {
  const DevIf d = dev("d1");
  ASSERT_EQ(__gw_lc_bind_dev_not_attach_dp(&d), 0);
  ASSERT_EQ(__gw_lc_bind_dev_not_attach_dp(&d), 0);  // already in the list
  EXPECT_EQ(gw->dev_num, 1);
  EXPECT_EQ(records(), 1);
  // Kept only as an address to compare with the record that replaces it. It is not dereferenced
  // once its handle's scope ends.
  DevCntl* bare = nullptr;
  {
    // The handle is scoped so it is released before the sweep at the end of the test. A record
    // with an outstanding handle is not freed, as HandleKeepsAnUnboundRecordUntilReleased shows,
    // so holding it would leave records() at 2.
    DevHandle h = get_dev_cntl("d1");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->attach, 0);
    EXPECT_EQ(h->dp_num, 0);
    EXPECT_STREQ(h->dev_if.s_id, "s1");
    bare = h.get();
  }
  ASSERT_EQ(__gw_lc_bind_device(&d, schema_of(3).c_str()), 0);
  DevHandle h = get_dev_cntl("d1");
  ASSERT_TRUE(h);
  EXPECT_NE(h.get(), bare);
  EXPECT_EQ(h->attach, 1);
  EXPECT_EQ(h->dp_num, 3);
  EXPECT_EQ(gw->dev_num, 1);
  EXPECT_EQ(records(), 2);  // the bare record awaits the sweep
  // Calling the sweep's timer callback directly frees the replaced record without waiting for the
  // timer to fire.
  __tmm_dev_delete(gw->tm_dev_delete);
  EXPECT_EQ(records(), 1);
}

// A rebind with the same s_id keeps the first record and its 2 DPs, even though the new schema has
// 5. A different s_id replaces the record with one built from the new schema, and dev_num stays 1.
TEST_F(DevMapTest, AttachedAgainSkipsWithTheSameSchemaIdAndReplacesWithAnother) {
  const DevIf d = dev("d1", "s1");
  ASSERT_EQ(__gw_lc_bind_device(&d, schema_of(2).c_str()), 0);
  // The temporary handle is released at the end of this statement, so the pointer is only
  // compared, never read.
  DevCntl* first = get_dev_cntl("d1").get();
  ASSERT_EQ(__gw_lc_bind_device(&d, schema_of(5).c_str()), 0);
  {
    DevHandle h = get_dev_cntl("d1");
    EXPECT_EQ(h.get(), first);
    EXPECT_EQ(h->dp_num, 2);
  }
  const DevIf d2 = dev("d1", "s2");
  ASSERT_EQ(__gw_lc_bind_device(&d2, schema_of(5).c_str()), 0);
  DevHandle h = get_dev_cntl("d1");
  EXPECT_EQ(h->dp_num, 5);
  EXPECT_STREQ(h->dev_if.s_id, "s2");
  EXPECT_EQ(gw->dev_num, 1);
  // With schema_of(5), DP id 5 is found and 6 is not.
  EXPECT_FALSE(get_dev_dp_cntl("d1", 6));
  EXPECT_TRUE(get_dev_dp_cntl("d1", 5));
}

// The rebind with another s_id fails with -929 on an empty array, and the record bound with s1
// stays in place with no second record made.
TEST_F(DevMapTest, FailedRebindLeavesTheBoundRecord) {
  const DevIf d = dev("d1", "s1");
  ASSERT_EQ(__gw_lc_bind_device(&d, schema_of(2).c_str()), 0);
  const DevIf d2 = dev("d1", "s2");
  EXPECT_EQ(__gw_lc_bind_device(&d2, "[]"), -929);
  DevHandle h = get_dev_cntl("d1");
  ASSERT_TRUE(h);
  EXPECT_STREQ(h->dev_if.s_id, "s1");
  EXPECT_EQ(records(), 1);
  EXPECT_EQ(gw->dev_num, 1);
}

// Each entry point returns -2 on a null device, schema or id. A lookup by a null id gives an empty
// handle.
TEST_F(DevMapTest, NullArguments) {
  EXPECT_EQ(__gw_lc_bind_device(nullptr, "[]"), -2);
  const DevIf d = dev("d1");
  EXPECT_EQ(__gw_lc_bind_device(&d, nullptr), -2);
  EXPECT_EQ(__gw_lc_bind_dev_not_attach_dp(nullptr), -2);
  EXPECT_EQ(gw_lc_bind_device_pk(nullptr, true), -2);
  EXPECT_EQ(gw_lc_unbind_device(nullptr), -2);
  EXPECT_FALSE(get_dev_cntl(nullptr));
}

// gw_lc_bind_device_pk reads the schema stored under the device's s_id, and returns -934 while
// none is written. Its bool decides whether DPs are attached: false gives attach 0 even with a
// stored schema.
TEST_F(DevMapTest, BindWithTheStoredSchema) {
  const DevIf d = dev("d1", "000003abcd");
  EXPECT_EQ(gw_lc_bind_device_pk(&d, true), -934);  // nothing stored yet
  ASSERT_EQ(wd_dev_schema_write("000003abcd", schema_of(4).c_str()), 0);
  ASSERT_EQ(gw_lc_bind_device_pk(&d, true), 0);
  EXPECT_EQ(get_dev_cntl("d1")->dp_num, 4);
  const DevIf d2 = dev("d2", "000003abcd");
  ASSERT_EQ(gw_lc_bind_device_pk(&d2, false), 0);
  EXPECT_EQ(get_dev_cntl("d2")->attach, 0);
}

// The gateway's own record follows its work state. There is none while unregistered, a record
// without DPs once registered, and one built from the schema stored under gw_if.s_id once
// activated, with sw_ver, pk and tp taken from gw_if.
TEST_F(DevMapTest, TheDeviceItselfByWorkState) {
  set_text(gw->gw_if.id, "gwid");
  set_text(gw->gw_if.swv, "1.2.3");
  set_text(gw->gw_if.s_id, "000003abcd");
  set_text(gw->gw_if.pk, "pk1");
  gw->gw_if.dtp = 1;
  ASSERT_EQ(wd_dev_schema_write("000003abcd", schema_of(2, 101).c_str()), 0);

  set_gw_wsm_stat(GW_UNREGISTERED);
  EXPECT_FALSE(get_gw_dev_cntl());
  set_gw_wsm_stat(GW_REGISTERED);  // registered only: no DPs yet
  ASSERT_EQ(__gw_single_dev_bind(), 0);
  EXPECT_EQ(get_gw_dev_cntl()->attach, 0);
  set_gw_wsm_stat(GW_ACTIVATED);
  ASSERT_EQ(__gw_single_dev_bind(), 0);
  DevHandle h = get_gw_dev_cntl();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->attach, 1);
  EXPECT_STREQ(h->dev_if.sw_ver, "1.2.3");
  EXPECT_STREQ(h->dev_if.pk, "pk1");
  EXPECT_EQ(h->dev_if.tp, 1);
  EXPECT_EQ(h->dev_if.bind, 1);
  // A null id addresses the gateway's own record, and dp.dev() gives the record that owns the DP.
  DpHandle dp = get_dev_dp_cntl(nullptr, 102);
  ASSERT_TRUE(dp);
  EXPECT_EQ(dp->dp_desc.dpid, 102);
  EXPECT_EQ(dp.dev(), h.get());
  EXPECT_FALSE(get_dev_dp_cntl(nullptr, 1));
  EXPECT_FALSE(get_dev_dp_cntl("other", 101));
}

// Unbinding an unknown id returns 0 and changes nothing. Unbinding a bound id removes it from
// lookups and from dev_num at once, while the record itself is freed only by the later sweep.
TEST_F(DevMapTest, UnbindTakesTheRecordOutAndTheSweepFreesIt) {
  const DevIf d = dev("d1");
  ASSERT_EQ(__gw_lc_bind_device(&d, schema_of(2).c_str()), 0);
  EXPECT_EQ(gw_lc_unbind_device("absent"), 0);
  ASSERT_EQ(gw_lc_unbind_device("d1"), 0);
  EXPECT_FALSE(get_dev_cntl("d1"));
  EXPECT_EQ(gw->dev_num, 0);
  EXPECT_EQ(gw_lc_unbind_device("d1"), 0);  // no longer known
  EXPECT_EQ(gw->dev_num, 0);
  // The sweep runs as a timer message about two seconds later.
  EXPECT_TRUE(zubo_test::wait_for([&] { return records() == 0; }, 5000));
}

// A record looked up before an unbind stays readable after the sweep until its
// handle is released; then a sweep frees it (ASan reports any use after that).
TEST_F(DevMapTest, HandleKeepsAnUnboundRecordUntilReleased) {
  // A string DP with maxlen 16 has a writable value buffer, used below to show the memory is still
  // live after the unbind and sweeps.
  const std::string schema = "[" + dp_obj(1, R"({"type":"string","maxlen":16})") + "]";
  const DevIf d = dev("d1");
  ASSERT_EQ(__gw_lc_bind_device(&d, schema.c_str()), 0);
  DpHandle dp = get_dev_dp_cntl("d1", 1);
  DevHandle rec = get_dev_cntl("d1");
  ASSERT_TRUE(dp && rec);
  ASSERT_EQ(gw_lc_unbind_device("d1"), 0);
  __tmm_dev_delete(gw->tm_dev_delete);
  EXPECT_EQ(records(), 1);
  EXPECT_STREQ(rec->dev_if.id, "d1");
  // 11 bytes are the ten characters plus the terminator, within the buffer of a maxlen-16 string.
  std::memcpy(dp->prop.prop_str.value, "still here", 11);
  rec.reset();
  __tmm_dev_delete(gw->tm_dev_delete);
  EXPECT_EQ(records(), 1);  // the DP's handle holds it too
  EXPECT_STREQ(dp->prop.prop_str.value, "still here");
  // Releasing the last handle leaves nothing holding the record.
  dp = DpHandle();
  // The sweep re-armed itself while a handle was out and now frees the record.
  EXPECT_TRUE(zubo_test::wait_for([&] { return records() == 0; }, 5000));
}

// Three readers look up DP 2 of d1 in a loop while this thread rebinds it with changing s_id and
// DP counts, unbinds it every third round and sweeps every tenth. A reader counts a hit only when
// the DP and its owning record agree. Every schema has at least 2 DPs, so DP 2 exists whenever d1
// is bound.
TEST_F(DevMapTest, LookupsWhileAnotherThreadRebindsAndUnbinds) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<long> seen{0};
  std::atomic<long> lookups{0};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const DpHandle dp = get_dev_dp_cntl("d1", 2);
        if (dp && dp->dp_desc.dpid == 2 && dp.dev()->dp_num >= 2) seen.fetch_add(1);
        lookups.fetch_add(1);
      }
    });
  }
  // i % 7 changes the s_id from one round to the next in most rounds, which forces a replacement,
  // and 2 + i % 5 gives 2 to 6 DPs.
  for (int i = 0; i < 300; ++i) {
    // The map's lock is not fair: let a lookup in between the writer's steps.
    const long before = lookups.load();
    // Waits up to 5 s until some reader has made at least one more lookup since the count was
    // taken.
    EXPECT_TRUE(zubo_test::wait_for([&] { return lookups.load() > before; }, 5000));
    const std::string s_id = "s" + std::to_string(i % 7);
    const DevIf d = dev("d1", s_id.c_str());
    EXPECT_EQ(__gw_lc_bind_device(&d, schema_of(2 + i % 5).c_str()), 0);  // no ASSERT: the readers must be joined
    if (i % 3 == 0) {
      EXPECT_EQ(gw_lc_unbind_device("d1"), 0);
    }
    // Sweeping mid-run frees replaced or unbound records while readers may still hold handles to
    // them.
    if (i % 10 == 0) __tmm_dev_delete(gw->tm_dev_delete);
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_GT(seen.load(), 0);
  // Round 299 binds without unbinding (299 % 3 is 2), so d1 ends bound and dev_num is 1. Once the
  // readers' handles are gone, the sweep leaves exactly that one record.
  EXPECT_TRUE(zubo_test::wait_for([&] { return records() == gw->dev_num; }, 5000));
}

}  // namespace
