// Double of the MQTT application layer: the online flag the test sets, a
// real session to the broker named at activation (TLS on 8883, client id and
// user the device id, password from the secret key) that reports its link to
// the device core, and DP publications recorded with scripted acknowledgements.
#include "tests/iot_doubles/mqc_app_double.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "tests/iot_doubles/call_log.h"
#include "zubo_base/uni_md5.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/gw_nw_stat.h"
#include "zubo_iot_sdk/mqc_app.h"
#include "zubo_base/share_data.h"
#include "zubo_iot_sdk/smart_frame.h"
#include "zubo_middleware/mqtt/mqtt_client.h"

namespace {

std::atomic<bool> g_alive{false};
std::atomic<bool> g_session_alive{false};
MqttClient* g_client = nullptr;
char g_id[GW_ID_LEN + 1];
char g_passwd[17];
char g_topic[64];
const char* g_host = nullptr;

void on_data(uint8_t*, uint32_t) {}

struct PendingAck {
  MqcPubAckCb cb;
  void* user;
  int result;
};

// Publications and acknowledgements; never destroyed, so that the ack thread
// may outlive the test's statics.
struct DpChannel {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<iot_double::DpPublication> pubs;
  std::deque<PendingAck> held;
  std::deque<PendingAck> to_deliver;
  size_t in_delivery = 0;
  bool hold = false;
  int auto_result = 0;
  int publish_result = 0;
  bool thread_started = false;
};

DpChannel& chan() {
  static auto* c = new DpChannel;
  return *c;
}

void ack_thread() {
  DpChannel& c = chan();
  std::unique_lock lock(c.mutex);
  for (;;) {
    c.cv.wait(lock, [&] { return !c.to_deliver.empty(); });
    const PendingAck ack = c.to_deliver.front();
    c.to_deliver.pop_front();
    ++c.in_delivery;
    lock.unlock();
    ack.cb(ack.result, ack.user);
    lock.lock();
    --c.in_delivery;
    c.cv.notify_all();
  }
}

// Records a publication; the lock is held.
void record_pub(DpChannel& c, ShareData* rec, int qos) {
  const auto* msg = static_cast<const DpReportMsg*>(rec->data);
  c.pubs.push_back({msg->serial, qos, std::string(msg->text(), msg->len)});
  c.cv.notify_all();
}
void on_connected() {
  g_session_alive.store(true);
  iot_double::record_call("mqtt_connected");
  gw_mqtt_conn_notify(1);
}
void on_disconnected() {
  g_session_alive.store(false);
  gw_mqtt_conn_notify(0);
}

}  // namespace

namespace iot_double {

void set_mqtt_alive(bool alive) { g_alive.store(alive); }

void set_dp_ack_auto(int result) {
  std::lock_guard lock(chan().mutex);
  chan().hold = false;
  chan().auto_result = result;
}

void set_dp_ack_hold() {
  std::lock_guard lock(chan().mutex);
  chan().hold = true;
}

int complete_dp_reports(int result) {
  std::deque<PendingAck> held;
  {
    std::lock_guard lock(chan().mutex);
    held.swap(chan().held);
  }
  for (const PendingAck& a : held) a.cb(result, a.user);
  return static_cast<int>(held.size());
}

bool complete_last_dp_report(int result) {
  PendingAck last{};
  {
    std::lock_guard lock(chan().mutex);
    if (chan().held.empty()) return false;
    last = chan().held.back();
    chan().held.pop_back();
  }
  last.cb(result, last.user);
  return true;
}

void set_dp_publish_result(int result) {
  std::lock_guard lock(chan().mutex);
  chan().publish_result = result;
}

std::vector<DpPublication> dp_publications() {
  std::lock_guard lock(chan().mutex);
  return chan().pubs;
}

bool wait_dp_publications(size_t n, int timeout_ms) {
  std::unique_lock lock(chan().mutex);
  return chan().cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return chan().pubs.size() >= n; });
}

void wait_dp_acks_delivered() {
  std::unique_lock lock(chan().mutex);
  chan().cv.wait(lock, [&] { return chan().to_deliver.empty() && chan().in_delivery == 0; });
}

std::string mqtt_password(const char* sec_key) {
  uint8_t digest[16];
  UniMd5Ctx ctx;
  uni_md5_init(&ctx);
  uni_md5_update(&ctx, sec_key, static_cast<uint32_t>(strlen(sec_key)));
  uni_md5_final(&ctx, digest);
  char out[17];
  for (int i = 0; i < 8; ++i) snprintf(out + 2 * i, 3, "%02x", digest[4 + i]);
  return out;
}

}  // namespace iot_double

bool mqc_get_alive() { return g_alive.load() || g_session_alive.load(); }

int mqc_app_init(int time_check) {
  iot_double::record_call("mqc_app_init " + std::to_string(time_check));
  if (g_client != nullptr) return 0;
  GwCntl* gw = get_gw_cntl();
  if (get_gw_wsm_stat() != GW_ACTIVATED) return -1;
  snprintf(g_id, sizeof g_id, "%s", gw->gw_if.id);
  snprintf(g_passwd, sizeof g_passwd, "%s", iot_double::mqtt_password(gw->gw_ai.key).c_str());
  snprintf(g_topic, sizeof g_topic, "smart/mb/in/%s", g_id);
  g_host = gw->gw_ai.mq_url;
  const MqttClientInfo info{g_topic, g_id, g_id, g_passwd};
  int ret = create_mqtt_hand(&g_host, 1, 8883, 1, &info, 0, on_data, &g_client);
  if (ret != 0) return ret;
  ret = mqtt_register_cb(g_client, on_connected, on_disconnected, nullptr, nullptr, nullptr);
  if (ret == 0) ret = mqtt_client_start(g_client, "mq_cntl_task");
  return ret;
}

int mqc_obj_dp_report(ShareData* rec, uint32_t, MqcPubAckCb cb, void* user) {
  if (rec == nullptr || cb == nullptr) return -2;
  if (!mqc_get_alive()) return MQC_ERR_OFFLINE;
  DpChannel& c = chan();
  std::lock_guard lock(c.mutex);
  if (c.publish_result != 0) return c.publish_result;
  record_pub(c, rec, 1);
  if (c.hold) {
    c.held.push_back({cb, user, 0});
    return 0;
  }
  if (!c.thread_started) {
    std::thread(ack_thread).detach();
    c.thread_started = true;
  }
  c.to_deliver.push_back({cb, user, c.auto_result});
  c.cv.notify_all();
  return 0;
}

int mqc_obj_dp_query(ShareData* rec) {
  if (rec == nullptr) return -2;
  if (!mqc_get_alive()) return MQC_ERR_OFFLINE;
  DpChannel& c = chan();
  std::lock_guard lock(c.mutex);
  if (c.publish_result != 0) return c.publish_result;
  record_pub(c, rec, 0);
  return 0;
}
