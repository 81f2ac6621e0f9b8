/*
 * Carries signalling texts over one MQTT client of the device SDK, with all state held in the
 * single g_link. broker_link_start must run first: it writes the local key into the gateway
 * control from get_gw_cntl, picks the topic pair for its side, then creates and starts the client.
 * Frames arriving on the client's callback pass through on_frame to the deliver callback, and
 * broker_link_send packs each text and publishes it.
 */
#include "tools/p2pcall/broker_link.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_network.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/sys_timer.h"
#include "zubo_iot_sdk/frame_codec.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_middleware/mqtt/mqtt_client.h"

namespace {

// The envelope protocol number, checked on incoming frames and stamped on outgoing ones.
constexpr int kProtoP2p = 302;

struct LinkState {
  MqttClient* client = nullptr;
  std::string pub_topic;
  std::string sub_topic;
  BrokerDeliverFn deliver = nullptr;
  // Atomic so that concurrent sends each take their own frame number; the first frame gets 1.
  std::atomic<uint32_t> seq{0};
};
LinkState g_link;

// Lets buffers from the frame codec be released through Free on every return path.
struct MallocDeleter {
  void operator()(void* p) const { Free(p); }
};

// A frame from the broker: decrypted, and the "data" of a protocol-302 envelope
// handed on as compact text; anything else is reported and dropped.
void on_frame(uint8_t* data, uint32_t len) {
  uint8_t* raw = nullptr;
  if (const int rc = parse_data_with_cmd(FRAME_CMD_MQTT, data, len, &raw); rc != 0) {
    fprintf(stderr, "p2pcall: broker frame refused (%d)\n", rc);
    return;
  }
  std::unique_ptr<uint8_t, MallocDeleter> plain(raw);
  // A plain text that is not JSON leaves root null; cJSON's lookups then return null, and the
  // message is reported as not signalling.
  cJSON* root = cJSON_Parse(reinterpret_cast<const char*>(plain.get()));
  const cJSON* proto = cJSON_GetObjectItem(root, "protocol");
  const cJSON* body = cJSON_GetObjectItem(root, "data");
  if (!cJSON_IsNumber(proto) || proto->valueint != kProtoP2p || !cJSON_IsObject(body)) {
    fprintf(stderr, "p2pcall: broker message is not P2P signalling\n");
    cJSON_Delete(root);
    return;
  }
  char* text = cJSON_PrintUnformatted(body);
  // The length excludes the NUL, as BrokerDeliverFn states.
  if (text != nullptr) g_link.deliver(text, static_cast<int>(strlen(text)));
  cJSON_free(text);
  cJSON_Delete(root);
}

void log_to_stderr(const char* line) { fputs(line, stderr); }

}  // namespace

bool broker_link_start(const BrokerLinkOptions& o, BrokerDeliverFn deliver) {
  if (o.local_key.size() != GW_KEY_LEN) {
    fprintf(stderr, "p2pcall: the local key must have %d characters\n", GW_KEY_LEN);
    return false;
  }
  uni_log_create_manage(LOG_LEVEL_ERR, 1024, &log_to_stderr);
  if (system_timer_init() != 0 || cmmod_init() != 0 || unw_init_dns_cache() != 0) return false;
  GwCntl* gw = get_gw_cntl();
  snprintf(gw->gw_if.pv, sizeof gw->gw_if.pv, "2.2");
  snprintf(gw->gw_ai.lckey, sizeof gw->gw_ai.lckey, "%s", o.local_key.c_str());
  const std::string in = "smart/device/in/" + o.device_id;
  const std::string out = "smart/device/out/" + o.device_id;
  // For device id abc, the device side subscribes to smart/device/in/abc and publishes on
  // smart/device/out/abc; the phone side swaps the two.
  g_link.sub_topic = o.device_side ? in : out;
  g_link.pub_topic = o.device_side ? out : in;
  g_link.deliver = deliver;
  const char* hosts[] = {o.host.c_str()};
  const MqttClientInfo info{g_link.sub_topic.c_str(), o.client_id.c_str(), o.user.c_str(),
                            o.pass.empty() ? nullptr : o.pass.c_str()};
  if (create_mqtt_hand(hosts, 1, o.port, 0, &info, 0, &on_frame, &g_link.client) != 0) return false;
  mqtt_client_start(g_link.client, "p2pcall_mq");
  // Polls every 10 ms for up to 10000 ms and stops early once the client counts a failed attempt;
  // the last check decides.
  for (int waited = 0; waited < 10000 && g_link.client->fail_cnt == 0; waited += 10) {
    if (mqtt_get_alive(g_link.client) == 1) return true;
    uni_system_sleep(10);
  }
  return mqtt_get_alive(g_link.client) == 1;
}

int broker_link_send(const char* text, int length) {
  const std::string json(text, static_cast<size_t>(length));
  uint8_t* frame = nullptr;
  uint32_t frame_len = 0;
  if (const int rc = pack_data_with_cmd(FRAME_CMD_MQTT, json.c_str(), kProtoP2p, ++g_link.seq, &frame, &frame_len);
      rc != 0) {
    return rc;
  }
  // The frame is freed when this function returns, whatever the publish returns.
  std::unique_ptr<uint8_t, MallocDeleter> owned(frame);
  // QoS 0, as the device reports its signalling.
  return mqtt_publish_async(g_link.client, g_link.pub_topic.c_str(), 0, frame, static_cast<int>(frame_len), 0,
                            nullptr, nullptr);
}

void broker_link_stop() {
  // Without a client, as before start or after an earlier stop, nothing is done.
  if (g_link.client == nullptr) return;
  release_mqtt_hand(g_link.client);
  g_link.client = nullptr;
}
