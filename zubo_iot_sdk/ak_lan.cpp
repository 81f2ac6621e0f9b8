// AirKiss on the LAN after provisioning: the finish notice (the random byte
// broadcast to port 10000), the responder that waits for the app's start
// message on port 12476, and the device-information packet broadcast there.
#include <cjson/cJSON.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "zubo_adapter/uni_error.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_network.h"
#include "zubo_iot_sdk/wf_nw_cfg.h"

namespace {

// The random byte is sent this many times; the loop stops at the first send that does not report
// one byte sent.
constexpr int kNoticeCount = 10;
// kNoBroadcast, kSendFailed and kJsonFailed are returned as they stand, so callers can tell them
// from the -1 of a failed socket creation.
constexpr int kNoBroadcast = -701;
constexpr int kSendFailed = -909;
constexpr int kJsonFailed = -801;
constexpr size_t kHeaderLen = 16;
constexpr size_t kStartMax = 128;
// The four bytes that open the discovery packet header and that any accepted start message must
// begin with.
constexpr uint8_t kPrefix[4] = {0xFD, 0x01, 0xFE, 0xFC};

// 0 once the responder is bound, 1 after it has seen a start message; ak_lan_get_airlink_stat
// reports it.
std::atomic<int> g_started{0};
std::mutex g_disc_lock;
// Built once by ak_lan_disc_pack_init and copied out by each send; an empty vector means no packet
// has been built yet.
std::vector<uint8_t> g_disc;  // the discovery packet, empty until built

// A UDP socket allowed to broadcast: the descriptor, or the failure code.
int broadcast_socket() {
  // Returns -1 when creation fails and kNoBroadcast, after closing the socket, when broadcasting
  // cannot be enabled; callers pass any negative value on as their result.
  const int fd = unw_socket_create(1);
  if (fd < 0) return -1;
  if (unw_set_broadcast(fd) != 0) {
    unw_close(fd);
    return kNoBroadcast;
  }
  return fd;
}

bool start_message(const uint8_t* p, int n) {
  // Needs at least 16 bytes, the prefix in bytes 0..3 and 00 00 00 01 or 00 00 00 02 in bytes
  // 12..15; bytes 4..11 are not checked.
  if (n < 16 || std::memcmp(p, kPrefix, 4) != 0) return false;
  static constexpr uint8_t kCmd1[4] = {0, 0, 0, 1};
  static constexpr uint8_t kCmd2[4] = {0, 0, 0, 2};
  return std::memcmp(p + 12, kCmd1, 4) == 0 || std::memcmp(p + 12, kCmd2, 4) == 0;
}

}  // namespace

// Returns the socket error, kSendFailed after the first short send, or UNI_OK after all ten sends;
// the socket is closed on each path past creation.
int ak_lan_nwc_fin_inform(uint8_t random) {
  const int fd = broadcast_socket();
  if (fd < 0) return fd;
  int rc = UNI_OK;
  for (int i = 0; i < kNoticeCount && rc == UNI_OK; ++i) {
    if (unw_send_to(fd, &random, 1, UNW_INVALID_ADDR, AK_LAN_NOTICE_PORT) != 1) rc = kSendFailed;
  }
  unw_close(fd);
  return rc;
}

// The packet is built only once: later calls return UNI_OK without looking at their arguments, and
// null texts become empty strings.
int ak_lan_disc_pack_init(const char* dev_type, const char* dev_id) {
  std::lock_guard lock(g_disc_lock);
  if (!g_disc.empty()) return UNI_OK;
  cJSON* root = cJSON_CreateObject();
  cJSON* info = cJSON_CreateObject();
  if (root == nullptr || info == nullptr) {
    cJSON_Delete(root);
    cJSON_Delete(info);
    return kJsonFailed;
  }
  // From here root owns info, so the single cJSON_Delete(root) below frees both; before this they
  // are deleted one by one.
  cJSON_AddItemToObject(root, "deviceInfo", info);
  cJSON_AddStringToObject(info, "deviceType", dev_type != nullptr ? dev_type : "");
  cJSON_AddStringToObject(info, "deviceId", dev_id != nullptr ? dev_id : "");
  char* text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  if (text == nullptr) return kJsonFailed;
  uni_log_print_raw("send buf:%s\r\n", text);
  const size_t json_len = std::strlen(text);
  const size_t total = kHeaderLen + json_len;
  // The packet's total length goes big-endian into header bytes 10 and 11, so it must fit in 16
  // bits; a 60-byte JSON gives total 76, stored as 0x00 0x4C.
  if (total > UINT16_MAX) {
    cJSON_free(text);
    return UNI_INVALID_PARM;
  }
  const uint8_t header[kHeaderLen] = {0xFD,
                                      0x01,
                                      0xFE,
                                      0xFC,
                                      0x00,
                                      0x10,
                                      0x00,
                                      0x01,
                                      0x00,
                                      0x00,
                                      static_cast<uint8_t>(total >> 8),
                                      static_cast<uint8_t>(total & 0xFF),
                                      0x00,
                                      0x00,
                                      0x10,
                                      0x02};
  g_disc.assign(header, header + kHeaderLen);
  g_disc.insert(g_disc.end(), text, text + json_len);
  cJSON_free(text);
  return UNI_OK;
}

int ak_lan_disc_pack_send() {
  // The packet is copied under the lock so the send runs without holding it; the send's own result
  // is not checked, and UNI_OK follows any attempt.
  std::vector<uint8_t> packet;
  {
    std::lock_guard lock(g_disc_lock);
    packet = g_disc;
  }
  if (packet.empty()) return UNI_INVALID_PARM;
  const int fd = broadcast_socket();
  if (fd < 0) return fd;
  unw_send_to(fd, packet.data(), static_cast<int>(packet.size()), UNW_INVALID_ADDR, AK_LAN_DISC_PORT);
  unw_close(fd);
  return UNI_OK;
}

int ak_lan_get_airlink_stat() { return g_started.load(); }

// Blocks on the discovery port until a start message arrives or a receive fails, with no timeout;
// after a failed socket or bind g_started keeps its earlier value.
void ak_lan_rev_active_task(void*) {
  PR_DEBUG("airlink_udp_receive_thread");
  const int fd = unw_socket_create(1);
  if (fd < 0) {
    PR_ERR("socket create failed errno:%d", unw_get_errno());
    return;
  }
  unw_set_reuse(fd);
  if (unw_bind(fd, 0, AK_LAN_DISC_PORT) != 0) {
    PR_ERR("bind failed errno:%d", unw_get_errno());
    unw_close(fd);
    return;
  }
  g_started.store(0);
  uint8_t buf[kStartMax];
  for (;;) {
    // The sender's address is not needed, so null is passed for it.
    const int n = unw_recv_from(fd, buf, sizeof buf, nullptr, nullptr);
    if (n < 0) {
      PR_ERR("recvfrom failed errno:%d", unw_get_errno());
      break;
    }
    if (start_message(buf, n)) {
      PR_NOTICE("airlink start");
      g_started.store(1);
      break;
    }
  }
  unw_close(fd);
}
