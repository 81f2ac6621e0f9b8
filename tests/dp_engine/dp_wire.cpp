// The DP engine's MQTT publications and LAN reports, recorded at the link.
#include "tests/dp_engine/dp_wire.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "zubo_base/share_data.h"
#include "zubo_iot_sdk/lan_pro_cntl.h"
#include "zubo_iot_sdk/mqc_app.h"
#include "zubo_iot_sdk/smart_frame.h"

namespace {

// One acknowledgement still to be given: the callback and user pointer the engine passed to the
// report, and the result the callback will receive.
struct PendingAck {
  MqcPubAckCb cb;
  void* user;
  int result;
};

// Never destroyed, so that the acknowledgement thread may outlive static destruction.
struct Wire {
  // Guards every non-atomic member below. No callback is ever called while it is held, so a
  // callback that publishes again can take it without deadlocking.
  std::mutex mutex;
  // Notified when a publication is recorded, an acknowledgement is queued, or a delivery ends. The
  // ack thread and both wait functions wait on it.
  std::condition_variable cv;
  std::atomic<bool> alive{false};
  std::vector<dp_wire::DpPublication> pubs;
  // Acknowledgements kept back while hold is set, oldest at the front. Only complete_dp_reports or
  // complete_last_dp_report give them out.
  std::deque<PendingAck> held;
  std::deque<PendingAck> to_deliver;
  // Counts callbacks running on the ack thread outside the lock. Without it,
  // wait_dp_acks_delivered could return while a callback is still mid-call after the queue has
  // emptied.
  size_t in_delivery = 0;
  bool hold = false;
  int auto_result = 0;
  // When nonzero, both publishing wraps return this value and record nothing.
  int publish_result = 0;
  // The ack thread is started on the first automatic acknowledgement, detached, and then loops for
  // the rest of the process.
  bool thread_started = false;
  // Atomic so the LAN wrap can read it without the mutex. A report is recorded only while this is
  // 0; any other value is returned.
  std::atomic<int> lan_result{LAN_NO_CLIENT};
  std::vector<std::string> lan;
};

Wire& wire() {
  static auto* w = new Wire;
  return *w;
}

// Takes the oldest queued acknowledgement, runs its callback with the mutex released, then
// notifies so waiters see in_delivery drop back.
void ack_thread() {
  Wire& w = wire();
  std::unique_lock lock(w.mutex);
  for (;;) {
    w.cv.wait(lock, [&] { return !w.to_deliver.empty(); });
    const PendingAck ack = w.to_deliver.front();
    w.to_deliver.pop_front();
    ++w.in_delivery;
    // The callback may call the wraps again, which lock the mutex, so the mutex must be released
    // before the call.
    lock.unlock();
    ack.cb(ack.result, ack.user);
    lock.lock();
    --w.in_delivery;
    w.cv.notify_all();
  }
}

// Treats rec->data as a DpReportMsg and copies len characters from text(), so a zero byte inside
// the text is kept.
std::string text_of(const ShareData* rec) {
  const auto* msg = static_cast<const DpReportMsg*>(rec->data);
  return std::string(msg->text(), msg->len);
}

// Records a publication; the lock is held.
void record_pub(Wire& w, ShareData* rec, int qos) {
  w.pubs.push_back({static_cast<const DpReportMsg*>(rec->data)->serial, qos, text_of(rec)});
  w.cv.notify_all();
}

}  // namespace

namespace dp_wire {

void set_mqtt_alive(bool alive) { wire().alive.store(alive); }

// Existing held reports are not released by this; they still wait for a complete_ call.
void set_dp_ack_auto(int result) {
  std::lock_guard lock(wire().mutex);
  wire().hold = false;
  wire().auto_result = result;
}

void set_dp_ack_hold() {
  std::lock_guard lock(wire().mutex);
  wire().hold = true;
}

// Swaps the held queue out under the lock, then calls each callback in order outside it. A report
// held by one of those callbacks stays for a later call; with three held, this returns 3.
int complete_dp_reports(int result) {
  std::deque<PendingAck> held;
  {
    std::lock_guard lock(wire().mutex);
    held.swap(wire().held);
  }
  for (const PendingAck& a : held) a.cb(result, a.user);
  return static_cast<int>(held.size());
}

// Takes from the back: with A then B held, B is completed and A stays held.
bool complete_last_dp_report(int result) {
  PendingAck last{};
  {
    std::lock_guard lock(wire().mutex);
    if (wire().held.empty()) return false;
    last = wire().held.back();
    wire().held.pop_back();
  }
  last.cb(result, last.user);
  return true;
}

void set_dp_publish_result(int result) {
  std::lock_guard lock(wire().mutex);
  wire().publish_result = result;
}

std::vector<DpPublication> dp_publications() {
  std::lock_guard lock(wire().mutex);
  return wire().pubs;
}

// Counts every publication recorded so far, not only those since the call. Returns false if fewer
// than n exist when the timeout ends.
bool wait_dp_publications(size_t n, int timeout_ms) {
  std::unique_lock lock(wire().mutex);
  return wire().cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return wire().pubs.size() >= n; });
}

// Waits with no timeout. Held acknowledgements are not part of the condition.
void wait_dp_acks_delivered() {
  std::unique_lock lock(wire().mutex);
  wire().cv.wait(lock, [&] { return wire().to_deliver.empty() && wire().in_delivery == 0; });
}

void set_lan_report_result(int result) { wire().lan_result.store(result); }

std::vector<std::string> lan_reports() {
  std::lock_guard lock(wire().mutex);
  return wire().lan;
}

}  // namespace dp_wire

// The wrapped functions, under the symbol names the linker's --wrap gives them.
bool wrap_mqc_get_alive() __asm__("__wrap__Z13mqc_get_alivev");
int wrap_mqc_obj_dp_report(ShareData* rec, uint32_t timeout_s, MqcPubAckCb cb, void* user) __asm__(
    "__wrap__Z17mqc_obj_dp_reportP9ShareDatajPFviPvES1_");
int wrap_mqc_obj_dp_query(ShareData* rec) __asm__("__wrap__Z16mqc_obj_dp_queryP9ShareData");
int wrap_lan_dp_sata_report(ShareData* rec) __asm__("__wrap__Z18lan_dp_sata_reportP9ShareData");

bool wrap_mqc_get_alive() { return wire().alive.load(); }

// Checks in order: a null argument gives -2, offline gives MQC_ERR_OFFLINE, then a scripted
// publish_result. A passing report is recorded as QoS 1, and its callback is either held or queued
// with auto_result. The timeout is ignored.
int wrap_mqc_obj_dp_report(ShareData* rec, uint32_t, MqcPubAckCb cb, void* user) {
  if (rec == nullptr || cb == nullptr) return -2;
  if (!wrap_mqc_get_alive()) return MQC_ERR_OFFLINE;
  Wire& w = wire();
  std::lock_guard lock(w.mutex);
  if (w.publish_result != 0) return w.publish_result;
  record_pub(w, rec, 1);
  if (w.hold) {
    // Held entries carry 0; the real result is the one given on completion.
    w.held.push_back({cb, user, 0});
    return 0;
  }
  if (!w.thread_started) {
    std::thread(ack_thread).detach();
    w.thread_started = true;
  }
  w.to_deliver.push_back({cb, user, w.auto_result});
  w.cv.notify_all();
  return 0;
}

// A query answer goes through the same checks but is recorded as QoS 0 and is never acknowledged.
int wrap_mqc_obj_dp_query(ShareData* rec) {
  if (rec == nullptr) return -2;
  if (!wrap_mqc_get_alive()) return MQC_ERR_OFFLINE;
  Wire& w = wire();
  std::lock_guard lock(w.mutex);
  if (w.publish_result != 0) return w.publish_result;
  record_pub(w, rec, 0);
  return 0;
}

int wrap_lan_dp_sata_report(ShareData* rec) {
  const int result = wire().lan_result.load();
  // A null record gives -2. A nonzero scripted result is returned, leaving the record unreleased;
  // only a taken report is released here.
  if (rec == nullptr || result != 0) return rec == nullptr ? -2 : result;
  {
    std::lock_guard lock(wire().mutex);
    wire().lan.push_back(text_of(rec));
  }
  ShareDataRelease(rec);
  return 0;
}
