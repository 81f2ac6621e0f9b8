#pragma once
// The camera SDK's init record for the test device on a storage folder.
#include <cstdio>
#include <string>

#include "tests/support/device_identity.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

namespace iot_test {

inline IpcSdkInitParam test_init_param(const std::string& store) {
  IpcSdkInitParam p{};
  snprintf(p.storage_path, sizeof p.storage_path, "%s", store.c_str());
  snprintf(p.product_key, sizeof p.product_key, "%s", kProductKey);
  snprintf(p.uuid, sizeof p.uuid, "%s", kUuid);
  snprintf(p.auth_key, sizeof p.auth_key, "%s", kAuthKey);
  snprintf(p.dev_sw_version, sizeof p.dev_sw_version, "1.2.0");
  return p;
}

}  // namespace iot_test
