/*
 * Runs a second MQTT session to the media broker, pushing encrypted flow frames and dispatching
 * JSON commands received on its subscribe topic. mqc_media_init builds the topics and credentials
 * in g_media, creates the session and starts its thread. Handlers are appended under g_media.lock,
 * and media_recv reads them without the lock through the count's release/acquire pair.
 * mqc_media_pub_async packs a FlowBody with mqc_media_pack_flow and publishes it with QoS 1.
 * mqc_media_pub_sync serialises callers and waits on one semaphore that sync_done posts from the
 * acknowledgement.
 */
#include "zubo_iot_sdk/mqc_media.h"

#include <array>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/aes_inf.h"
#include "zubo_base/crc32.h"
#include "zubo_iot_sdk/frame_codec.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/gw_nw_stat.h"

#ifndef ZUBO_CLOUD_MQTT_PLAIN
#define ZUBO_CLOUD_MQTT_PLAIN 0
#endif

namespace {

constexpr uint32_t kFlowHead = 8;  // 55 AA, zero, body length
constexpr uint32_t kFlowCrc = 4;
// id 2 + posix 4 + step 1 + offset 4 + len 2 bytes: the big-endian image of FlowBody's fixed
// fields.
constexpr uint32_t kBodyHead = 13;

struct MediaHandler {
  int protocol;
  MqcMediaHandler handler;
};

struct SyncPub {
  std::mutex serial;  // one synchronous publish at a time
  SemHandle done = nullptr;
  int result = 0;
};

struct MediaState {
  std::atomic<MqttClient*> client{nullptr};  // set once the topics are written
  std::mutex lock;  // init and registration
  // Slots below count are filled; media_recv reads them without the lock, so a slot is written
  // before count is raised past it.
  std::array<MediaHandler, MQC_MEDIA_CB_MAX> handlers{};
  std::atomic<int> count{0};
  std::string sub_topic;
  std::string pub_topic;
  std::string user;
  // Sized for a 16-character text and its terminator, filled by frame_md5_mid_hex.
  char passwd[17] = {};
  // Points into gw_ai.mqm_url and is not a copy, so that text must stay unchanged while the
  // session runs.
  const char* host = nullptr;
  // Created once and kept after a failed start, so a retried init reuses its semaphore.
  SyncPub* sync = nullptr;
};

MediaState g_media;

void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void put_be32(uint8_t* p, uint32_t v) {
  put_be16(p, static_cast<uint16_t>(v >> 16));
  put_be16(p + 2, static_cast<uint16_t>(v));
}

// Receive callback of the session: drops frames during an upgrade, decrypts, checks the envelope
// and runs the first handler registered for its protocol.
void media_recv(uint8_t* data, uint32_t len) {
  const uint8_t ext = get_gw_ext_stat();
  if (ext == EXT_STAT_UPGRADING || ext == EXT_STAT_SUB_UPGRADING) {
    PR_DEBUG("gateway at upgrade status. %d", ext);
    return;
  }
  uint8_t* plain = nullptr;
  if (const int rc = parse_data_with_cmd(FRAME_CMD_MQTT, data, len, &plain); rc != 0) {
    PR_ERR("parse_data_with_cmd error:%d", rc);
    return;
  }
  // Owns the decrypted text and releases it with Free on every return below.
  const std::unique_ptr<uint8_t, void (*)(void*)> text(plain, Free);
  const size_t text_len = strlen(reinterpret_cast<char*>(plain));
  cJSON* root = cJSON_Parse(reinterpret_cast<char*>(plain));
  if (!root) {
    PR_ERR("parse error data len %zu", text_len);
    return;
  }
  const cJSON* proto = cJSON_GetObjectItem(root, "protocol");
  // All three keys must be present, but only "protocol" is type-checked.
  if (!cJSON_IsNumber(proto) || !cJSON_GetObjectItem(root, "t") || !cJSON_GetObjectItem(root, "data")) {
    PR_ERR("envelope incomplete, len %zu", text_len);
    cJSON_Delete(root);
    return;
  }
  const int protocol = proto->valueint;
  // Stays -1 when no handler matches, so an unknown protocol is logged the same way as a failing
  // handler.
  int rc = -1;
  const int count = g_media.count.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    if (g_media.handlers[i].protocol == protocol) {
      rc = g_media.handlers[i].handler(root);
      break;
    }
  }
  if (rc != 0) {
    PR_ERR("MQ Not Find %d Or Handler Err", protocol);
    PR_ERR("error: protocol %d len %zu", protocol, text_len);
  }
  cJSON_Delete(root);
}

void on_connected() { PR_NOTICE("mqtt-media connected success"); }
void on_disconnected() { PR_NOTICE("mqtt-media is disconnected"); }
void on_denied(uint8_t times) { PR_ERR("mqtt-media connect is denyed. %d", times); }

// Connection gate checked by the session: -1 blocks the attempt while the network is down or the
// device is not activated; 1 allows it.
int on_permit(int) {
  if (const int nw = get_gw_nw_stat(); nw == 0) {
    PR_DEBUG("cannot connect mqtt-media. get_gw_nw_status:%d", nw);
    return -1;
  }
  if (const uint8_t stat = get_gw_wsm_stat(); stat < GW_ACTIVATED) {
    PR_DEBUG("cannot connect mqtt-media. gw_wsm.stat:%d", stat);
    return -1;
  }
  return 1;
}

void on_pre_connect() { mqtt_set_user_passwd(g_media.client.load(), g_media.user.c_str(), nullptr); }

// Runs on the acknowledgement path; result is stored before the post, so the waiter reads it only
// after WaitSemaphore returns.
void sync_done(int result, void* arg) {
  auto* sync = static_cast<SyncPub*>(arg);
  sync->result = result;
  PostSemaphore(sync->done);
}

}  // namespace

// Pads PKCS#7-style, encrypts in place and only then writes the clear header and CRC.
uint8_t* mqc_media_pack_flow(const FlowBody* body, const uint8_t key[16], uint32_t* out_len) {
  const uint32_t n = body->len;
  // Always 1..16 bytes: for len 10, 13+10=23, 23%16=7, so pad is 9 and l is 32; for len 3 the sum
  // is 16, so a full block of 16 is added.
  const uint32_t pad = 16 - (kBodyHead + n) % 16;
  const uint32_t l = kBodyHead + n + pad;
  auto* frame = static_cast<uint8_t*>(Malloc(static_cast<int>(kFlowHead + l + kFlowCrc)));
  if (!frame) return nullptr;
  uint8_t* b = frame + kFlowHead;
  put_be16(b, body->id);
  put_be32(b + 2, body->posix);
  b[6] = body->step;
  put_be32(b + 7, body->offset);
  put_be16(b + 11, body->len);
  memcpy(b + kBodyHead, body->data, n);
  memset(b + kBodyHead + n, static_cast<int>(pad), pad);
  if (aes128_ecb_encode_raw(b, l, b, key) != AES_OK) {
    Free(frame);
    return nullptr;
  }
  frame[0] = 0x55;
  frame[1] = 0xAA;
  put_be32(frame + 2, 0);
  put_be16(frame + 6, static_cast<uint16_t>(l));
  // The CRC covers the header and the ciphertext, so it is computed after encryption.
  put_be32(frame + kFlowHead + l, crc32_checksum(frame, static_cast<uint16_t>(kFlowHead + l)));
  *out_len = kFlowHead + l + kFlowCrc;
  return frame;
}

int mqc_media_init() {
  std::lock_guard guard(g_media.lock);
  // An existing client means the session is running; a second start does nothing.
  if (g_media.client) return 0;
  GwCntl* gw = get_gw_cntl();
  if (const uint8_t stat = get_gw_wsm_stat(); stat < GW_ACTIVATED) {
    PR_ERR("mqtt media start fail, dev not actived. %d", stat);
    return -1;
  }
  if (gw->gw_ai.mqm_url[0] == '\0') {
    PR_ERR("media mqtt url is empty, init fail.");
    return -1;
  }
  // The media session has no TLS and carries the control connection's password.
  if (!ZUBO_CLOUD_MQTT_PLAIN) {
    PR_ERR("mqtt-media needs plain MQTT, not allowed in this build");
    return -1;
  }
  if (!g_media.sync) {
    auto* sync = new (std::nothrow) SyncPub;
    if (!sync) {
      PR_ERR("Malloc error");
      return -3;
    }
    if (const int rc = CreateAndInitSemaphore(&sync->done, 0, 1); rc != 0) {
      PR_ERR("create seme fails %d", rc);
      delete sync;
      return rc;
    }
    g_media.sync = sync;
  }
  g_media.host = gw->gw_ai.mqm_url;
  PR_NOTICE("MQTT Media URL:%s Port:%d", g_media.host, MQC_MEDIA_PORT);
  g_media.user = gw->gw_if.id;
  g_media.sub_topic = "d/m/i/" + g_media.user;
  g_media.pub_topic = "d/m/o/" + g_media.user;
  // Password derived from the device key; the control connection carries the same one.
  frame_md5_mid_hex({gw->gw_ai.key}, g_media.passwd);
  const MqttClientInfo info{g_media.sub_topic.c_str(), g_media.user.c_str(), g_media.user.c_str(), g_media.passwd};
  MqttClient* client = nullptr;
  // One host, no TLS on port MQC_MEDIA_PORT; received frames go to media_recv.
  int rc = create_mqtt_hand(&g_media.host, 1, MQC_MEDIA_PORT, 0, &info, 0, media_recv, &client);
  if (rc != 0) {
    PR_ERR("create_mqtt_hand error:%d", rc);
    return rc;
  }
  g_media.client = client;
  rc = mqtt_register_cb(client, on_connected, on_disconnected, on_denied, on_permit, on_pre_connect);
  if (rc == 0) rc = mqtt_client_start(client, "mq_medial_task");
  // On a failed registration or start the client is released and the registered handlers are
  // dropped as well.
  if (rc != 0) {
    PR_ERR("start mqtt-media client fails %d", rc);
    release_mqtt_hand(client);
    g_media.client = nullptr;
    g_media.count.store(0);
    return rc;
  }
  PR_NOTICE("mqtt-media send topic:%s", g_media.pub_topic.c_str());
  return 0;
}

int mqc_media_register_cb(int protocol, MqcMediaHandler handler) {
  std::lock_guard guard(g_media.lock);
  const int count = g_media.count.load();
  if (count >= MQC_MEDIA_CB_MAX) {
    PR_ERR("cannot register cbs. reach max %d", MQC_MEDIA_CB_MAX);
    return -2;
  }
  g_media.handlers[count] = {protocol, handler};
  g_media.count.store(count + 1, std::memory_order_release);
  return 0;
}

int mqc_media_pub_async(const FlowBody* body, uint32_t timeout_s, MqttPubAckCb ack_cb, void* arg) {
  MqttClient* client = g_media.client.load();
  if (!client || mqtt_get_alive(client) != 1) {
    PR_ERR("mqc media is offline");
    return MQC_MEDIA_OFFLINE;
  }
  if (!body) return -2;
  // The frame must fit one MQTT packet (and its 16-bit body length).
  const uint64_t frame_len = kFlowHead + kBodyHead + uint64_t{body->len} + 16 + kFlowCrc;
  if (frame_len + g_media.pub_topic.size() + 4 >= MQTT_PACKET_MAX) {
    PR_ERR("flow record too long %u", body->len);
    return -2;
  }
  PR_DEBUG("mqtt-media publish msg. topic:%s", g_media.pub_topic.c_str());
  PR_DEBUG("dt_body->id:%d", body->id);
  PR_DEBUG("dt_body->posix:%d", body->posix);
  PR_DEBUG("dt_body->step:%d", body->step);
  PR_DEBUG("dt_body->offset:%d", body->offset);
  PR_DEBUG("dt_body->len:%d", body->len);
  uint32_t len = 0;
  // The frame is encrypted with the device's lckey, not the key used for the password.
  uint8_t* frame = mqc_media_pack_flow(body, reinterpret_cast<const uint8_t*>(get_gw_cntl()->gw_ai.lckey), &len);
  if (!frame) {
    PR_ERR("pack data fails. %d", MQC_MEDIA_NO_MEMORY);
    return MQC_MEDIA_NO_MEMORY;
  }
  const int rc =
      mqtt_publish_async(client, g_media.pub_topic.c_str(), 1, frame, static_cast<int>(len), timeout_s, ack_cb, arg);
  Free(frame);
  return rc;
}

// Without sync, init has never got past its activation and URL checks, so the layer counts as
// offline.
int mqc_media_pub_sync(const FlowBody* body, uint32_t timeout_s) {
  SyncPub* sync = g_media.sync;
  if (!sync) return MQC_MEDIA_OFFLINE;
  std::lock_guard serial(sync->serial);
  if (const int rc = mqc_media_pub_async(body, timeout_s, sync_done, sync); rc != 0) {
    PR_ERR("mqc_media_pub_async err:%d", rc);
    return rc;
  }
  // Retries waits that a signal interrupted.
  while (WaitSemaphore(sync->done) != UNI_OK && errno == EINTR) {
  }
  return sync->result;
}
