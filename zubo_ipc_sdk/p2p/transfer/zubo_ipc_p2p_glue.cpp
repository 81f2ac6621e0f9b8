/*
 * Joins the P2P library to the camera's transports: incoming MQTT and LAN signalling goes to
 * zubo_p2p_rtc_set_signaling, and outgoing signalling goes to cloud MQTT, module MQTT or the LAN
 * TCP link. Text from the library arrives with a length and is copied into a std::string so the
 * senders get a terminated string. Log records are copied into a zero-filled 5120-byte buffer
 * before upload. The AES hooks fetch the registered hardware callback table on each call.
 */
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_glue.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "p2p/src/zubo_rtc.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/aes_inf.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/iot_cloud_api.h"
#include "zubo_iot_sdk/lan_pro_cntl.h"
#include "zubo_iot_sdk/mqc_app.h"
#include "zubo_ipc_sdk/moto_mqtt/moto_mqtt.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_transfer.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_webrtc.h"

namespace {

constexpr int kLogRecordMax = HTTPC_IPC_LOG_BUF_SIZE;  // 5120
constexpr size_t kAuthKeyMax = 127;
constexpr int kSignalProtocol = 302;

// Only `length` bytes are read, so the input need not be terminated; a zero or negative length
// gives an empty string.
std::string terminated(const char* text, int length) {
  return std::string(text, length > 0 ? static_cast<size_t>(length) : 0);
}

}  // namespace

int gw_p2p_mqtt_data_cb(const char*, const char* text, int length) {
  if (zubo_p2p_rtc_set_signaling(nullptr, text, length) != 0) {
    PR_ERR("zubo_p2p_rtc_set_signaling error");
    return -1;
  }
  return 0;
}

void lan_p2p_frm_data_cb(int, const char*, const char* text, uint32_t length) {
  if (zubo_p2p_rtc_set_signaling(nullptr, text, static_cast<int>(length)) != 0) {
    PR_ERR("zubo_p2p_rtc_set_signaling error");
  }
}

int zubo_p2p_rtc_signaling_cb(const char* to, const char* text, int length) {
  if (to == nullptr || text == nullptr) {
    PR_ERR("input error");
    return -1;
  }
  const std::string msg = terminated(text, length);
  // The report goes out under the gateway interface id.
  const int rc = mqc_p2p_data_rept_v41(get_gw_cntl()->gw_if.id, msg.c_str());
  if (rc != 0) PR_ERR("mqc_p2p_data_rept_v41 error");
  return rc;
}

int zubo_p2p_rtc_moto_signaling_cb(const char* moto_id, const char* text, int length) {
  if (moto_id == nullptr || text == nullptr) {
    PR_ERR("input error");
    return -1;
  }
  const std::string msg = terminated(text, length);
  moto_mqtt_t* moto = GetMotoMqttInstance();
  return moto->ops.MotoPublishMqttMsg(moto_id, kSignalProtocol, msg.c_str());
}

int zubo_p2p_lan_signaling_cb(const char* to, const char* text, int length) {
  if (to == nullptr || text == nullptr || length < 0) {
    PR_ERR("input error");
    return -1;
  }
  PR_TRACE("__Step");
  return lan_ipc_tcp_send(reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(length));
}

int zubo_p2p_rtc_log_cb(const char* text, int length) {
  if (text == nullptr) {
    PR_ERR("input error");
    return -1;
  }
  // The length must leave at least one zero byte in the buffer, so the "%s" read stops inside it;
  // the most that can pass is 5119 bytes.
  if (length < 0 || length >= kLogRecordMax) {
    PR_ERR("len is too larger");
    return -1;
  }
  std::vector<char> buf(kLogRecordMax, '\0');
  memcpy(buf.data(), text, static_cast<size_t>(length));
  // "%s" stops at the first zero byte, so a record holding an embedded zero is cut there.
  return httpc_ipc_log_report(__FILE__, __LINE__, nullptr, 2, "%s", buf.data());
}

int zubo_p2p_rtc_auth(const char* local_id, int local_id_len, const char* auth, int auth_len) {
  if (local_id == nullptr || auth == nullptr || local_id_len < 0) return -1;
  zubo_ipc_p2p_auth_t creds{};
  if (!p2p_current_auth(&creds)) {
    PR_ERR("no p2p credentials");
    return -1;
  }
  std::string key = std::string(creds.password) + ":" + creds.local_key;
  // The key is cut to 127 bytes before the check.
  if (key.size() > kAuthKeyMax) key.resize(kAuthKeyMax);
  const std::string id = terminated(local_id, local_id_len);
  const int rc = __webrtc_auth_check(key.c_str(), id.c_str(), auth, auth_len);
  // Any non-zero result of the check becomes -1.
  return rc == 0 ? 0 : -1;
}

int zubo_p2p_hw_aes_create(void** ctx, const char*, const char* direction, const uint8_t* key, int) {
  if (ctx == nullptr || direction == nullptr || key == nullptr) return -1;
  *ctx = nullptr;
  AesHwCbs cbs{};
  aes_get_hw_cbs(&cbs);
  if (cbs.create == nullptr) return -1;
  AesHwParams params{};
  // Only strlen(direction) bytes are compared, so any prefix of "encrypt" such as "enc" gives
  // direction 0, and so does an empty string; anything else gives 1.
  params.direction = strncmp(direction, "encrypt", strlen(direction)) == 0 ? 0 : 1;
  params.mode = 1;
  void* handle = nullptr;
  if (cbs.create(&handle, &params, 1) < 0) return -1;
  // A missing set_key callback counts as a failure, the same as a negative result.
  const int rc = cbs.set_key != nullptr ? cbs.set_key(handle, key, 128) : -1;
  if (rc < 0 || cbs.set_key == nullptr) {
    // Only a context with its key set is handed out.
    if (cbs.destroy != nullptr) cbs.destroy(handle);
    return -1;
  }
  *ctx = handle;
  // rc is whatever non-negative value set_key returned.
  return rc;
}

int zubo_p2p_hw_aes_destroy(void* ctx) {
  AesHwCbs cbs{};
  aes_get_hw_cbs(&cbs);
  if (cbs.destroy != nullptr) cbs.destroy(ctx);
  // Always returns 0, with or without a destroy callback.
  return 0;
}

int zubo_p2p_hw_aes_encrypt(void* ctx, int length, uint8_t* iv, const uint8_t* in, uint8_t* out) {
  AesHwCbs cbs{};
  aes_get_hw_cbs(&cbs);
  // A negative length is refused before the cast to uint32_t.
  if (cbs.crypt == nullptr || length < 0) return -1;
  return cbs.crypt(ctx, iv, 128, in, static_cast<uint32_t>(length), out);
}

int zubo_p2p_hw_aes_decrypt(void* ctx, int length, uint8_t* iv, const uint8_t* in, uint8_t* out) {
  // Calls the same crypt callback as encryption; the only direction setting shown is the one given
  // to create.
  return zubo_p2p_hw_aes_encrypt(ctx, length, iv, in, out);
}
