/*
 * Keeps log-sequence records that could not be published, turns cloud requests into temporary log
 * outputs, and reports run status and an environment property. A record posted through
 * log_serv_post_log_seq reaches __mid_handle_log_seq_cb on the cmmod thread, which publishes it or
 * appends it to numbered files whose range (first, last, max) is saved in a small stats file. The
 * one-shot sync timer later publishes the net_cfg file and then the numbered files in order,
 * deleting each one. Requests over MQTT change the log level, add a UDP broadcast terminal, or add
 * a terminal that feeds a queue drained by a worker thread; each lasts until its end timer fires.
 * log_serv_init must succeed first, because it creates every timer and the message id.
 */
#include "zubo_iot_sdk/log_serv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "platform/board_root.h"
#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_network.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/gw_nw_stat.h"
#include "zubo_iot_sdk/iot_cloud_api.h"
#include "zubo_iot_sdk/mqc_app.h"
#include "zubo_iot_sdk/ws_db_gw.h"
#include "zubo_base/json_owned.h"

namespace {

// Protocol number that answer() uses to report replies to requests.
constexpr int kProtocol = 55;
constexpr int kErrArg = -2;
constexpr int kErrMember = -803;
constexpr int kOffline = -916;
constexpr int kErrFileOpen = -1001;
constexpr int kErrFileFull = -999;
constexpr int kErrFileWrite = -1000;
// Message id before init; log_serv_post_log_seq frees its text instead of posting while the id is
// still this value.
constexpr uint16_t kNoMsgId = 0xFFFF;
constexpr char kLanTerm[] = "lanLog";
constexpr char kMqttTerm[] = "mqttRLog";
constexpr char kStatFile[] = "log_seq_stat";
constexpr char kSeqFile[] = "logseq";
constexpr char kNetCfgFile[] = "net_cfg_log";
constexpr char kEnvKey[] = "em_sys_env";
// The stats file is always written as exactly this many bytes, zero-padded, and is rejected on
// read if it is any other length.
constexpr size_t kStatSize = 64;
// An env must be shorter than this, so the zero-padded stored copy always ends in a NUL and fits
// the 128-byte property body.
constexpr size_t kEnvSize = 48;
constexpr size_t kPathMax = 64;
constexpr uint32_t kPropertyRetryMs = 1000;
constexpr uint32_t kSeqPubTimeoutS = 10;
// Backoff goes 1, 3, 5, and so on; the 25th failure reaches 51, and then retries stop until the
// next init.
constexpr int kBackoffLimit = 50;
// When the queue is full, mqtt_terminal drops the new line and counts it in dropped.
constexpr size_t kRealtimeQueueMax = 256;
constexpr std::chrono::milliseconds kRealtimePoll{20};

// Service state; uploads and file changes run on cmmod, requests on the MQTT thread.
struct Service {
  std::mutex lock;
  bool ready = false;
  // Level from before the first localLog request; -1 means no override is active.
  int saved_level = -1;
  std::string realtime_topic;
  std::string seq_topic;
  std::string runstat_topic;
  TimerMsg* local_end = nullptr;
  TimerMsg* lan_end = nullptr;
  TimerMsg* mqtt_end = nullptr;
  TimerMsg* runstat = nullptr;
  TimerMsg* property = nullptr;
  TimerMsg* sync = nullptr;
  std::string env;
  std::string path;
  // Count of stored files, numbered first..last, with last - first + 1 == max whenever max > 0.
  uint32_t max = 0;
  uint32_t first = 0;
  uint32_t last = 0;
  // Widens the random retry delay of the property upload; reset only by init.
  int backoff = 1;
};

Service g;
// Held for a whole QoS 1 publish, so a posted record and a sync round never publish at the same
// time.
std::mutex g_upload;  // one upload at a time
std::atomic<uint16_t> g_msgid{kNoMsgId};
// Read by the LAN terminal under the log manager's mutex.
std::atomic<int> g_udp_fd{-1};
std::atomic<uint16_t> g_udp_port{0};

// Lines of the real-time terminal, published by a worker outside the log lock.
struct RealtimeQueue {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<std::string> lines;
  uint64_t dropped = 0;
  // Set by the worker under the lock just before it blocks with no time-out; mqtt_terminal clears
  // it when it notifies.
  bool idle = false;  // the worker waits without a time-out
  ThrdHandle thread = nullptr;
};
// Never destroyed: the worker waits on it until the process ends.
RealtimeQueue& g_rt = *new RealtimeQueue;

// The board path of a file of the service.
std::string join(const std::string& dir, const std::string& name) {
  // Avoids a doubled slash: join("/data", "logseq3") and join("/data/", "logseq3") both give the
  // board path of "/data/logseq3".
  if (dir.empty() || dir.back() == '/') return plat_path(dir + name);
  return plat_path(dir + "/" + name);
}

std::string seq_file(uint32_t index) { return join(g.path, kSeqFile + std::to_string(index)); }

// Builds the three topics once the device id is known; the state lock is held.
bool topics_locked() {
  if (!g.seq_topic.empty()) return true;
  const char* id = get_gw_cntl()->gw_if.id;
  if (id[0] == '\0') return false;
  g.realtime_topic = std::string("log/realtime/") + id;
  g.seq_topic = std::string("log/log_seq/") + id;
  g.runstat_topic = std::string("log/runstat/") + id;
  return true;
}

// Copies one topic, picked by member pointer, under the lock; an empty result means the device id
// is not known yet.
std::string topic_of(std::string Service::*which) {
  std::lock_guard lock(g.lock);
  return topics_locked() ? g.*which : std::string();
}

// Does nothing for a timer that was never created; ms is clamped to 1..UINT32_MAX, so a 0 delay
// fires after 1 ms.
void start_timer(TimerMsg* tm, uint64_t ms, SysTimerType type = TIMER_ONCE) {
  if (tm == nullptr) return;
  cmmod_start_tm_msg(tm, static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(ms, 1), UINT32_MAX)), type);
}

// ---- Files ----

// Appends data to the file unless it would grow beyond the file limit.
int __write_log_file(const std::string& name, const std::string& data) {
  struct stat st {};
  // A file that does not exist counts as size 0, so the first write creates it.
  const off_t size = stat(name.c_str(), &st) == 0 ? st.st_size : 0;
  if (size + static_cast<off_t>(data.size()) > LOG_SERV_SEQ_FILE_MAX) {
    PR_DEBUG("file %s is out of range %d %d", name.c_str(), static_cast<int>(size), static_cast<int>(data.size()));
    return kErrFileFull;
  }
  FILE* f = fopen(name.c_str(), "ab");
  if (f == nullptr) {
    PR_ERR("fopen error");
    return kErrFileOpen;
  }
  const size_t n = fwrite(data.data(), 1, data.size(), f);
  fflush(f);
  // Synced to storage before returning, so a record that counts as stored survives a power loss.
  fsync(fileno(f));
  fclose(f);
  if (n != data.size()) {
    PR_ERR("ufwrite err %d %d", static_cast<int>(n), static_cast<int>(data.size()));
    return kErrFileWrite;
  }
  return 0;
}

void write_stats_locked() {
  char buf[kStatSize] = {};
  // Three 10-digit values plus the keys need at most 55 characters, so the text always fits before
  // the zero padding.
  snprintf(buf, sizeof buf, "{\"max\":%u,\"last\":%u,\"first\":%u}", g.max, g.last, g.first);
  FILE* f = fopen(join(g.path, kStatFile).c_str(), "wb");
  if (f == nullptr) {
    PR_ERR("log stats open fail");
    return;
  }
  if (fwrite(buf, 1, sizeof buf, f) != sizeof buf) PR_ERR("log stats write fail");
  fflush(f);
  fsync(fileno(f));
  fclose(f);
}

bool read_number(const cJSON* obj, const char* name, uint32_t* out) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  if (!cJSON_IsNumber(item) || item->valuedouble < 0 || item->valuedouble > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(item->valuedouble);
  return true;
}

void load_stats_locked() {
  // Cleared first, so any failure below leaves an empty list and files already on disk are no
  // longer tracked.
  g.max = g.first = g.last = 0;
  const std::string name = join(g.path, kStatFile);
  FILE* f = fopen(name.c_str(), "rb");
  if (f == nullptr) {
    PR_NOTICE("log stats open fail,creat it\n");
    write_stats_locked();
    return;
  }
  // One extra zero byte makes the buffer a terminated string for cJSON_Parse.
  char buf[kStatSize + 1] = {};
  const size_t n = fread(buf, 1, kStatSize, f);
  fclose(f);
  if (n != kStatSize) {
    PR_ERR("log stats ufread fail.");
    return;
  }
  Json stats(cJSON_Parse(buf));
  uint32_t max = 0;
  uint32_t first = 0;
  uint32_t last = 0;
  if (!stats || !read_number(stats.get(), "max", &max) || !read_number(stats.get(), "first", &first) ||
      !read_number(stats.get(), "last", &last)) {
    PR_ERR("parse log seq fail.%s", buf);
    return;
  }
  // Values that do not describe up to 16 consecutive files start empty.
  if (max > LOG_SERV_SEQ_FILES || (max > 0 && (last < first || last - first + 1 != max))) {
    PR_ERR("parse log seq fail.");
    return;
  }
  g.max = max;
  g.first = first;
  g.last = last;
  PR_DEBUG("read from uf. max:%u first:%u last:%u", max, first, last);
}

// Keeps a text whose upload failed in the newest file, or a new one.
void store_text(const char* text) {
  std::lock_guard lock(g.lock);
  // The "/" closes each text; read_text_file checks for it and strips the last one, so a file can
  // hold several texts separated by "/".
  const std::string data = std::string(text) + "/";
  // An empty list restarts at the current last index, so this file becomes the first one.
  if (g.max == 0) g.first = g.last;
  std::string name = seq_file(g.last);
  int ret = __write_log_file(name, data);
  // Example: with first 4, last 5, max 2 and logseq5 full, the text goes to logseq6, giving last 6
  // and max 3. Once max reaches the file limit, the text is dropped.
  if (ret == kErrFileFull && g.max > 0) {
    if (g.max >= LOG_SERV_SEQ_FILES) {
      PR_ERR("local max log_seq reach max.%u", g.max);
      return;
    }
    PR_DEBUG("file %s is full,open another one", name.c_str());
    name = seq_file(g.last + 1);
    ret = __write_log_file(name, data);
    if (ret != 0) {
      PR_ERR("__write_log_file rewrite failed %d", ret);
      return;
    }
    ++g.max;
    ++g.last;
  } else if (ret != 0) {
    PR_ERR("write file %s failed %d", name.c_str(), ret);
    return;
  } else if (g.max == 0) {
    g.max = 1;
  }
  PR_DEBUG("write log_seq. name:%s max:%u last:%u", name.c_str(), g.max, g.last);
  write_stats_locked();
}

// The read result of a stored file: 0, or the reason it cannot be read (the
// codes of the write side where they match).
enum class FileText : int { kOk = 0, kMissing = -1001, kBadLength = -999, kBadEnd = -1 };

// A stored file's texts without their final "/".
FileText read_text_file(const std::string& name, std::string* out) {
  FILE* f = fopen(name.c_str(), "rb");
  if (f == nullptr) return FileText::kMissing;
  // One byte more than the limit, so a file that is too long reads as limit + 1 bytes and is
  // rejected below.
  std::string data(LOG_SERV_SEQ_FILE_MAX + 1, '\0');
  data.resize(fread(data.data(), 1, data.size(), f));
  fclose(f);
  if (data.empty() || data.size() > LOG_SERV_SEQ_FILE_MAX) {
    PR_ERR("file %s length is not right %d", name.c_str(), static_cast<int>(data.size()));
    return FileText::kBadLength;
  }
  if (data.back() != '/') {
    PR_ERR("file %s end char is not right  %c", name.c_str(), data.back());
    return FileText::kBadEnd;
  }
  data.pop_back();
  *out = std::move(data);
  return FileText::kOk;
}

// ---- Uploads ----

int __upload_log_seq_log(const char* text) {
  std::lock_guard upload(g_upload);
  if (text == nullptr || text[0] == '\0') {
    PR_ERR("runstat log invalid");
    return kErrArg;
  }
  const std::string topic = topic_of(&Service::seq_topic);
  if (topic.empty()) {
    PR_ERR("logseq_topic topic is NULL");
    return -1;
  }
  if (!mqc_get_alive()) return kOffline;
  // QoS 1, waiting at most kSeqPubTimeoutS seconds; a non-zero result leaves the text to the
  // caller.
  return mqc_custom_pub_sync(reinterpret_cast<const uint8_t*>(text), static_cast<int>(strlen(text)), topic.c_str(), 1,
                             kSeqPubTimeoutS);
}

int publish_qos0(std::string Service::*which, const char* text, const char* missing) {
  if (text == nullptr || text[0] == '\0') {
    PR_ERR("runstat log invalid");
    return kErrArg;
  }
  const std::string topic = topic_of(which);
  if (topic.empty()) {
    PR_ERR("%s topic is NULL", missing);
    return -1;
  }
  if (!mqc_get_alive()) return kOffline;
  // QoS 0 and asynchronous, without g_upload; used for run status and real-time lines.
  return mqc_custom_pub_async(reinterpret_cast<const uint8_t*>(text), static_cast<int>(strlen(text)), topic.c_str(), 0,
                              0, nullptr, nullptr);
}

void restart_sync() {
  std::lock_guard lock(g.lock);
  // Re-arms the one-shot sync timer from now, so each posted record pushes the next sync round
  // back.
  start_timer(g.sync, LOG_SERV_SYNC_MS);
}

// msg->data is the text that log_serv_post_log_seq handed over; it is freed here whether it was
// published or stored.
void __mid_handle_log_seq_cb(MsgData* msg) {
  char* text = static_cast<char*>(msg->data);
  if (text != nullptr) {
    const int ret = __upload_log_seq_log(text);
    if (ret == 0) {
      PR_DEBUG("upload log_seq success.%s", text);
    } else {
      PR_ERR("upload log seq fail. %d save to uf", ret);
      store_text(text);
    }
    Free(text);
  }
  // Runs even for an empty message; after a round has emptied the list, this is the only thing
  // that arms the sync timer again.
  restart_sync();
}

// Uploads one stored file; false when the sync must wait for the next round.
// *read: how the file was read (uploaded when kOk and true).
bool upload_file(const std::string& name, FileText* read) {
  std::string text;
  *read = read_text_file(name, &text);
  // Only a failed publish returns false. A missing or unreadable file counts as handled, and the
  // sync loop deletes numbered files that could not be read.
  switch (*read) {
    case FileText::kMissing:
      return true;
    case FileText::kBadLength:
      // A file that is empty or too long is deleted here, and this also covers the net_cfg file.
      unlink(name.c_str());
      return true;
    case FileText::kBadEnd:
      return true;
    case FileText::kOk:
      break;
  }
  const int ret = __upload_log_seq_log(text.c_str());
  if (ret != 0) {
    PR_ERR("upload loq seq %s fail %d. try next time", name.c_str(), ret);
    return false;
  }
  unlink(name.c_str());
  return true;
}

void __tmm_sync_log_seq_cb(TimerMsg*) {
  // While offline, the round is only postponed; no file is touched.
  if (!mqc_get_alive()) {
    restart_sync();
    return;
  }
  FileText read = FileText::kOk;
  const std::string net_cfg = join(g.path, kNetCfgFile);
  // The net_cfg file goes first; if its publish fails, numbered files wait until the next round.
  if (!upload_file(net_cfg, &read)) {
    restart_sync();
    return;
  }
  if (read == FileText::kOk) PR_DEBUG("upolad net_cfg log: %s", net_cfg.c_str());
  for (;;) {
    std::string name;
    {
      std::lock_guard lock(g.lock);
      if (g.max == 0) break;
      name = seq_file(g.first);
    }
    const bool done = upload_file(name, &read);
    std::lock_guard lock(g.lock);
    if (!done) {
      // The range is saved before waiting, so files already removed in this round are not counted
      // again after a restart.
      write_stats_locked();
      start_timer(g.sync, LOG_SERV_SYNC_MS);
      return;
    }
    if (read != FileText::kOk) {
      PR_ERR("read log file failed. %s %d fir:%u max:%u", name.c_str(), static_cast<int>(read), g.first, g.max);
    }
    // Uploaded, empty or unreadable: the file leaves the list.
    unlink(name.c_str());
    // The oldest file leaves the range: for example, first 4, max 3 becomes first 5, max 2.
    ++g.first;
    --g.max;
    write_stats_locked();
  }
  std::lock_guard lock(g.lock);
  PR_DEBUG("all log seq uploaded");
  // The list is empty, so the numbering restarts at 0; the timer is not re-armed until a record is
  // posted.
  g.max = g.first = g.last = 0;
  write_stats_locked();
}

// ---- Terminals ----

void lan_terminal(const char* line) {
  const int fd = g_udp_fd.load();
  if (fd < 0) return;
  // Sends to the broadcast address on the port from the last lanLog request, including the
  // terminating NUL.
  unw_send_to(fd, line, static_cast<int>(strlen(line) + 1), 0xFFFFFFFFu, g_udp_port.load());
}

void mqtt_terminal(const char* line) {
  std::lock_guard lock(g_rt.lock);
  // Called from inside the logger, so it only queues the line; publishing happens on the worker
  // thread.
  if (g_rt.lines.size() >= kRealtimeQueueMax) {
    ++g_rt.dropped;
    return;
  }
  g_rt.lines.emplace_back(line);
  // A busy worker looks again by itself; only an idle one is woken.
  if (g_rt.idle) {
    g_rt.idle = false;
    g_rt.ready.notify_one();
  }
}

void realtime_worker(void*) {
  std::deque<std::string> batch;
  for (;;) {
    {
      std::unique_lock lock(g_rt.lock);
      // Waits up to kRealtimePoll for a line; only if none arrives does it mark itself idle and
      // block until mqtt_terminal wakes it.
      if (!g_rt.ready.wait_for(lock, kRealtimePoll, [] { return !g_rt.lines.empty(); })) {
        g_rt.idle = true;
        g_rt.ready.wait(lock, [] { return !g_rt.lines.empty(); });
      }
      // Takes the whole queue in one step, then publishes outside g_rt.lock, so any line logged
      // while publishing can be queued again without blocking.
      batch.swap(g_rt.lines);
    }
    for (const std::string& line : batch) log_serv_upload_custom_realtime_log(line.c_str());
    batch.clear();
  }
}

// ---- Request ends ----

void __tmm_local_end_cb(TimerMsg*) {
  std::lock_guard lock(g.lock);
  // Nothing to restore unless a localLog request saved the level first.
  if (g.saved_level < 0) return;
  PR_NOTICE("timeout. restore log level:%d", g.saved_level);
  uni_log_set_level(static_cast<uint32_t>(g.saved_level));
  g.saved_level = -1;
}

void __tmm_lan_end_cb(TimerMsg*) {
  std::lock_guard lock(g.lock);
  PR_NOTICE("timeout. close udp log");
  // The terminal is removed before the socket is invalidated and closed, so the logger stops
  // calling lan_terminal first; exchange makes a second call see -1.
  uni_log_del_output_term(kLanTerm);
  const int fd = g_udp_fd.exchange(-1);
  if (fd < 0) {
    PR_DEBUG("udp log fd is closed. %d", fd);
    return;
  }
  PR_DEBUG("close udp log fd");
  unw_close(fd);
}

void __tmm_mqtt_end_cb(TimerMsg*) {
  std::lock_guard lock(g.lock);
  PR_NOTICE("timeout. close mqtt log");
  // Only the terminal is removed; the worker thread stays, and lines already queued are still
  // published.
  uni_log_del_output_term(kMqttTerm);
}

// ---- Run status and property ----

void __tmm_runstat_log_cb(TimerMsg*) {
  int8_t rssi = 0;
  gw_get_rssi(&rssi);
  Json status(cJSON_CreateObject());
  cJSON_AddNumberToObject(status.get(), "time", uni_time_get_posix());
  cJSON_AddNumberToObject(status.get(), "sum-t", uni_time_get_sum_posix());
  // mem is always reported as -1.
  cJSON_AddNumberToObject(status.get(), "mem", -1);
  cJSON_AddNumberToObject(status.get(), "rssi", rssi);
  char* text = cJSON_PrintUnformatted(status.get());
  if (text == nullptr) return;
  PR_DEBUG("runstat:%s", text);
  log_serv_upload_custom_runstat_log(text);
  cJSON_free(text);
}

void __tmm_upload_property_cb(TimerMsg*) {
  // Checked again every kPropertyRetryMs until the network status is at least 2.
  if (get_gw_nw_stat() < 2) {
    std::lock_guard lock(g.lock);
    start_timer(g.property, kPropertyRetryMs);
    return;
  }
  std::string env;
  {
    std::lock_guard lock(g.lock);
    env = g.env;
  }
  uint8_t* stored = nullptr;
  uint32_t len = 0;
  if (wd_common_read(kEnvKey, &stored, &len) == 0 && stored != nullptr) {
    // The stored value is zero-padded to kEnvSize bytes, so it is compared up to its first NUL
    // with the current env.
    const bool same = strnlen(reinterpret_cast<char*>(stored), len) == env.size() &&
                      memcmp(stored, env.data(), env.size()) == 0;
    wd_common_free(stored);
    if (same) {
      PR_DEBUG("env %s same. need not to update", env.c_str());
      return;
    }
  } else {
    PR_DEBUG("load env fail. maybe not exist.");
  }
  char body[128];
  // The value is itself a JSON text, so its quotes are escaped.
  snprintf(body, sizeof body, "{\"value\":\"{\\\"embed_sys_env\\\":\\\"%s\\\"}\"}", env.c_str());
  PR_DEBUG("update property:%s", body);
  const int ret = http_gw_property_save(body);
  std::lock_guard lock(g.lock);
  if (ret == 0) {
    uint8_t value[kEnvSize] = {};
    memcpy(value, env.data(), env.size());
    // Saved only after the server accepted the value, so an identical env is not sent again on a
    // later init.
    wd_common_write(kEnvKey, value, sizeof value);
    return;
  }
  g.backoff += 2;
  if (g.backoff >= kBackoffLimit) {
    PR_ERR("update property fail %d. give up", ret);
    return;
  }
  // Example: with backoff 3, the delay is 1000, 2000 or 3000 ms.
  const uint32_t delay = uni_system_get_random_u32() % static_cast<uint32_t>(g.backoff) * 1000 + 1000;
  PR_ERR("update property fail %d. retry after %u ms, backoff %d", ret, delay, g.backoff);
  start_timer(g.property, delay);
}

// ---- Protocol 55 ----

void answer(const char* type, cJSON* data) {
  Json reply(cJSON_CreateObject());
  cJSON_AddStringToObject(reply.get(), "reqType", type);
  cJSON_AddItemToObject(reply.get(), "data", data);
  char* text = cJSON_PrintUnformatted(reply.get());
  if (text == nullptr) return;
  const int ret = mqc_prot_data_rept(kProtocol, text, 0, 0, nullptr, nullptr);
  if (ret != 0) PR_ERR("mqc_prot_data_rept err %d", ret);
  cJSON_free(text);
}

// Sends {"ret": ok} and turns ok into the handler's return value, 0 or -1.
int answer_ret(const char* type, bool ok) {
  cJSON* data = cJSON_CreateObject();
  cJSON_AddBoolToObject(data, "ret", ok);
  answer(type, data);
  return ok ? 0 : -1;
}

bool number(const cJSON* data, const char* name, double* out) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(data, name);
  if (!cJSON_IsNumber(item)) return false;
  *out = item->valuedouble;
  return true;
}

// Milliseconds until ts, computed wide and clamped; 0 when ts is not ahead.
uint64_t ms_until(double ts, uint32_t now) {
  // Written as !(ts > now) so that NaN also gives 0. Example: ts = now + 30 gives 30000 ms.
  if (!(ts > now)) return 0;
  const double ms = (ts - now) * 1000.0;
  return ms >= static_cast<double>(UINT32_MAX) ? UINT32_MAX : static_cast<uint64_t>(ms);
}

int local_log(const char* type, const cJSON* data, uint32_t now) {
  double level = 0;
  double ts = 0;
  // Missing fields return an error without any reply; values out of range are answered with ret
  // false.
  if (!number(data, "level", &level) || !number(data, "ts", &ts)) {
    PR_ERR("level ts not in json");
    return kErrMember;
  }
  const uint64_t ms = ms_until(ts, now);
  // The level must be a whole number from 0 to 5, and ts must lie in the future.
  if (ms == 0 || level < 0 || level > 5 || level != static_cast<int>(level)) {
    PR_ERR("eff:%u <= curr:%u . time invalid", static_cast<uint32_t>(std::max(ts, 0.0)), now);
    return answer_ret(type, false);
  }
  {
    std::lock_guard lock(g.lock);
    // Saved only by the first request of a window, so later requests change the level and the end
    // time but still restore the original.
    if (g.saved_level < 0) {
      uint32_t current = 0;
      uni_log_get_level(&current);
      g.saved_level = static_cast<int>(current);
      PR_NOTICE("get default log level:%d", g.saved_level);
    }
    PR_NOTICE("set log level:%d eff:%u curr:%u", static_cast<int>(level), static_cast<uint32_t>(ts), now);
    uni_log_set_level(static_cast<uint32_t>(level));
    start_timer(g.local_end, ms);
  }
  return answer_ret(type, true);
}

int lan_log(const char* type, const cJSON* data, uint32_t now) {
  double port = 0;
  double ts = 0;
  if (!number(data, "port", &port) || !number(data, "ts", &ts)) {
    PR_ERR("port ts not in json");
    return kErrMember;
  }
  const uint64_t ms = ms_until(ts, now);
  // The port must be a whole number from 1 to 65535.
  if (ms == 0 || port < 1 || port > 65535 || port != static_cast<int>(port)) {
    PR_ERR("eff:%u <= curr:%u . time invalid", static_cast<uint32_t>(std::max(ts, 0.0)), now);
    return answer_ret(type, false);
  }
  {
    std::lock_guard lock(g.lock);
    PR_NOTICE("udp log port:%d eff:%u curr:%u", static_cast<int>(port), static_cast<uint32_t>(ts), now);
    // Stored before the socket is checked, so a later request changes the destination of an open
    // terminal.
    g_udp_port.store(static_cast<uint16_t>(port));
    // One broadcast socket is reused until the lan_end timer closes it; a socket that cannot be
    // set to broadcast is closed at once.
    if (g_udp_fd.load() < 0) {
      const int fd = unw_socket_create(1);
      if (fd < 0 || unw_set_broadcast(fd) != 0) {
        PR_ERR("open udp log fail %d", fd);
        if (fd >= 0) unw_close(fd);
        return answer_ret(type, false);
      }
      PR_DEBUG("open udp log fd:%d", fd);
      g_udp_fd.store(fd);
    } else {
      PR_DEBUG("udp log fd is opened. %d", g_udp_fd.load());
    }
    uni_log_add_output_term(kLanTerm, lan_terminal);
    start_timer(g.lan_end, ms);
  }
  return answer_ret(type, true);
}

int mqtt_log(const char* type, const cJSON* data, uint32_t now) {
  double ts = 0;
  if (!number(data, "ts", &ts)) {
    PR_ERR("ts not in json");
    return kErrMember;
  }
  const uint64_t ms = ms_until(ts, now);
  if (ms == 0) {
    PR_ERR("eff:%u <= curr:%u . time invalid", static_cast<uint32_t>(std::max(ts, 0.0)), now);
    return answer_ret(type, false);
  }
  {
    std::lock_guard lock(g.lock);
    PR_NOTICE("mqtt log open eff:%u curr:%u", static_cast<uint32_t>(ts), now);
    // The result is ignored; if the id is still unknown, each publish retries building the topics.
    topics_locked();
    // The worker is started once and is never stopped.
    if (g_rt.thread == nullptr) {
      const ThrdParam param{4096, 3, "log_rt"};
      if (CreateAndStart(&g_rt.thread, nullptr, nullptr, realtime_worker, nullptr, &param) != 0) {
        g_rt.thread = nullptr;
        return answer_ret(type, false);
      }
    }
    uni_log_add_output_term(kMqttTerm, mqtt_terminal);
    start_timer(g.mqtt_end, ms);
  }
  return answer_ret(type, true);
}

// Creates the timer message of one handler; false (logged) on failure.
bool make_timer(TimerMsgCallback cb, TimerMsg** out, const char* name) {
  const int ret = cmmod_cr_tm_msg_hand(cb, nullptr, out);
  if (ret != 0) {
    PR_ERR("create %s timer fail %d", name, ret);
    *out = nullptr;
    return false;
  }
  return true;
}

void release_timers_locked() {
  for (TimerMsg** tm : {&g.local_end, &g.lan_end, &g.mqtt_end, &g.runstat, &g.property, &g.sync}) {
    if (*tm != nullptr) cmmod_release_tm_msg(*tm);
    *tm = nullptr;
  }
}

}  // namespace

int log_serv_init(const char* env, const char* path) {
  // The path may have up to kPathMax characters; a null env is allowed and turns the property
  // upload off.
  if (path == nullptr || strlen(path) > kPathMax || (env != nullptr && strlen(env) >= kEnvSize)) {
    PR_ERR("input invalid");
    return kErrArg;
  }
  std::lock_guard lock(g.lock);
  // A second call changes neither path nor env.
  if (g.ready) {
    PR_DEBUG("log serv is already inited");
    return 0;
  }
  g.saved_level = -1;
  g_udp_fd.store(-1);
  g.backoff = 1;
  if (!make_timer(__tmm_local_end_cb, &g.local_end, "local log") ||
      !make_timer(__tmm_lan_end_cb, &g.lan_end, "lan log") || !make_timer(__tmm_mqtt_end_cb, &g.mqtt_end, "mqtt log") ||
      !make_timer(__tmm_runstat_log_cb, &g.runstat, "runstat") ||
      !make_timer(__tmm_upload_property_cb, &g.property, "property") ||
      !make_timer(__tmm_sync_log_seq_cb, &g.sync, "log seq sync")) {
    // Releases the timers already created; ready stays false, so init can be called again.
    release_timers_locked();
    return UNI_COM_ERROR;
  }
  uint16_t id = kNoMsgId;
  int ret = cmmod_get_free_msgid(&id);
  if (ret == 0) ret = cmmod_reg_msgcb(id, __mid_handle_log_seq_cb);
  if (ret != 0) {
    PR_ERR("log seq msg register fail %d", ret);
    release_timers_locked();
    return ret;
  }
  // Published only after the handler is registered, so records posted earlier are freed rather
  // than sent to an id without a handler.
  g_msgid.store(id);
  g.path = path;
  // The stats are loaded before the first sync is armed, so that round sees files left from an
  // earlier run.
  load_stats_locked();
  start_timer(g.sync, LOG_SERV_SYNC_MS);
  start_timer(g.runstat, LOG_SERV_RUNSTAT_MS, TIMER_CYCLE);
  if (env != nullptr) {
    g.env = env;
    start_timer(g.property, kPropertyRetryMs);
  }
  g.ready = true;
  PR_NOTICE("log serv init success");
  return 0;
}

uint16_t log_serv_get_log_seq_msgid() { return g_msgid.load(); }

// Expects {"data": {"reqType": ...}}; now is read once and passed to the handler for the ts
// checks.
int log_serv_handle_mqtt_req(cJSON* root) {
  if (root == nullptr) {
    PR_ERR("input invalid");
    return kErrArg;
  }
  const cJSON* data = cJSON_GetObjectItemCaseSensitive(root, "data");
  if (!cJSON_IsObject(data)) {
    PR_ERR("data not in json");
    return kErrMember;
  }
  const cJSON* type = cJSON_GetObjectItemCaseSensitive(data, "reqType");
  if (!cJSON_IsString(type)) {
    PR_ERR("reqType not in json");
    return kErrMember;
  }
  const uint32_t now = uni_time_get_posix();
  const char* t = type->valuestring;
  if (strcmp(t, "localLog") == 0) return local_log(t, data, now);
  if (strcmp(t, "lanLog") == 0) return lan_log(t, data, now);
  if (strcmp(t, "mqttRLog") == 0) return mqtt_log(t, data, now);
  // Unknown request types are answered with "not support" and still return 0.
  answer(t, cJSON_CreateString("not support"));
  return 0;
}

void log_serv_post_log_seq(LogSeq* seq) {
  char* line = nullptr;
  make_log_seq_string(seq, &line);
  if (line == nullptr) {
    PR_ERR("err log is NULL");
    return;
  }
  const uint16_t id = g_msgid.load();
  // After a successful post the cmmod message owns the text, and __mid_handle_log_seq_cb frees it;
  // on failure it is freed here.
  if (id == kNoMsgId || cmmod_post_msg(id, line, static_cast<uint32_t>(strlen(line) + 1)) != 0) Free(line);
}

void log_serv_handle_err_log_seq_cb(LogSeq* seq, uint32_t, uint32_t repeat_count) {
  // Only repeat counts 0, 5, 10 and so on are posted.
  if (seq == nullptr || repeat_count % 5 != 0) return;
  log_serv_post_log_seq(seq);
}

void log_serv_handle_netcfg_err_log_seq_cb(LogSeq* seq) {
  if (seq == nullptr) return;
  PR_DEBUG("write %s log ", seq->name);
  // Only the ap_cfg and smt_cfg sequences are kept; they go straight into the net_cfg file, which
  // the next sync round publishes first.
  if (strcmp(seq->name, "ap_cfg") != 0 && strcmp(seq->name, "smt_cfg") != 0) return;
  char* line = nullptr;
  make_log_seq_string(seq, &line);
  if (line == nullptr) {
    PR_ERR("err log is NULL");
    return;
  }
  std::lock_guard lock(g.lock);
  // When the file would grow beyond the limit, the record is only logged as failed.
  const int ret = __write_log_file(join(g.path, kNetCfgFile), std::string(line) + "/");
  if (ret == 0) {
    PR_DEBUG("%s write succ", seq->name);
  } else {
    PR_ERR("%s write failed %d", seq->name, ret);
  }
  Free(line);
}

int log_serv_upload_custom_runstat_log(const char* text) {
  return publish_qos0(&Service::runstat_topic, text, "runstat_topic");
}

int log_serv_upload_custom_realtime_log(const char* text) {
  return publish_qos0(&Service::realtime_topic, text, "realtime_topic");
}
