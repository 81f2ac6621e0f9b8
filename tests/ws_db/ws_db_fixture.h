/*
 * WsDbTest runs the key-value store fixture's set-up, then opens the settings database on that
 * fixture's store path and key, so every test starts with an open database. stored() reads a key
 * through the fixture's reader view and returns "<absent>" when there is no view or no such key.
 * SeededDevice fills four gateway records with fixed values. Its store() writes them in order:
 * base info, work state, description, then activation. It stops at the first nonzero result and
 * returns that result.
 */
#pragma once
// The settings database over a store in a temporary board root, and a seeded
// activated device.
#include <cstring>
#include <string>

#include "tests/kv_store/kv_fixture.h"
#include "zubo_iot_sdk/ws_db_gw.h"

struct WsDbTest : KvStoreTest {
  void SetUp() override {
    KvStoreTest::SetUp();
    ASSERT_EQ(ws_db_init(kStorePath, kPassedKey, 16), 0);
  }
  // The stored value of a key as the independent reader decrypts it.
  std::string stored(const std::string& key) {
    const auto view = reader_view();
    if (!view || view->count(key) == 0) return "<absent>";
    return view->at(key);
  }
};

// Copies at most N-1 bytes after zeroing, so the field always ends in a NUL. For example,
// "abcdefg" into char[5] keeps "abcd".
template <size_t N>
void set_text(char (&field)[N], const char* text) {
  std::memset(field, 0, N);
  std::memcpy(field, text, strnlen(text, N - 1));
}

// An activated device: identity, work state, description, activation results.
struct SeededDevice {
  GwBi bi{};
  GwWsm wsm{};
  GwIf di{};
  GwAi ai{};

  SeededDevice() {
    set_text(bi.uuid, "zb1234567890abcd");
    set_text(bi.auth_key, "AbCdEfGhIjKlMnOpQrStUvWxYz012345");
    set_text(bi.country_code, "US");
    wsm.nc_tp = 6;
    set_text(wsm.ssid, "HomeNet");
    set_text(wsm.passwd, "secret12");
    wsm.stat = 2;
    set_text(wsm.token, "AbCd1234");
    set_text(wsm.region, "EU");
    set_text(wsm.reg_key, "ab12");
    set_text(di.id, "6c1234567890abcdefgh");
    set_text(di.swv, "1.2.3");
    set_text(di.bv, "30.01");
    set_text(di.pv, "2.2");
    set_text(di.lpv, "3.3");
    set_text(di.pk, "keyabcdefgh12345");
    set_text(di.cadv, "1.0.1");
    set_text(di.cdv, "1.0.0");
    set_text(di.dev_swv, "1.2.3");
    set_text(di.s_id, "000003abcd");
    di.sync = 1;
    set_text(ai.key, "0123456789abcdef");
    set_text(ai.lckey, "fedcba9876543210");
    set_text(ai.h_url, "http://a.example/d.json");
    set_text(ai.hs_url, "https://a.example/d.json");
    set_text(ai.mq_url, "mq.example:1883");
    set_text(ai.time_z, "+01:00");
    set_text(ai.s_time_z, "[[1,2]]");
  }

  int store() const {
    int rc = wd_gw_base_if_write(&bi);
    if (rc == 0) rc = wd_gw_wsm_write(&wsm);
    if (rc == 0) rc = wd_gw_desc_if_write(&di);
    if (rc == 0) rc = wd_gw_actv_if_write(&ai);
    return rc;
  }
};
