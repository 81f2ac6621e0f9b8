#pragma once
// The camera's P2P password stored, as on a device that has reported it to the
// cloud: the cloud MQTT layer's connect permission reads it and calls no cloud
// API (without it, each connect first reports a new password to the cloud).
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/board_root.h"
#include "tests/support/temp_dir.h"
#include "zubo_iot_sdk/ws_db_gw.h"
#include "zubo_iot_sdk/zubo_iot_api.h"

namespace zubo_test {

// Into the settings database already open. 0, or the store's code.
inline int store_p2p_password() {
  static constexpr char kPassword[] = "Pw0rd123";
  return iot_wd_common_write("p2p_pwd", reinterpret_cast<const uint8_t*>(kPassword), sizeof kPassword);
}

// Into a settings database of its own, below a fresh board root among the
// process's temporary folders. 0, or a negative code.
inline int store_p2p_password_in_temp_root(const std::string& prefix) {
  const std::string root = process_temp_dir(prefix);
  if (root.empty()) return -1;
  plat_set_board_root(root);
  if (mkdir((root + "/kv").c_str(), 0755) != 0) return -1;
  const uint8_t db_key[16] = {7, 7, 7};
  if (const int rc = ws_db_init("/kv/", db_key, sizeof db_key); rc != 0) return rc;
  return store_p2p_password();
}

}  // namespace zubo_test
