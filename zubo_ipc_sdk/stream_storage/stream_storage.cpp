// The stream storage's recorder: readiness, the writer thread, events and
// slices on the card, write and data modes, status requests and controls.
#include "zubo_ipc_sdk/stream_storage/stream_storage.h"

#include <cjson/cJSON.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/uni_time.h"
#include "zubo_ipc_sdk/skill/ipc_skill.h"
#include "zubo_ipc_sdk/stream_storage/ss_internal.h"
#include "zubo_base/json_owned.h"

ss_mgr_t g_ss_mgr;
std::atomic<uint32_t> g_ss_io_errors{0};

namespace {

// Largest video codec value that zubo_ipc_ss_init accepts; a negative codec is refused as well.
constexpr uint32_t kVideoCodecMax = 98;
constexpr int kNotWritableLogEvery = 50;
constexpr uint32_t kDataModeWaitTries = 60;

// Counts the failed writability checks so that only the first failure and every 50th after it are
// logged.
std::atomic<uint32_t> s_not_writable{0};
int32_t s_last_day = -1;  // local day of month of the current event; writer only

// Closes the stream when the File handle leaves scope. The writers call fflush and fsync on the
// data before that happens.
struct FileClose {
  void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileClose>;

bool ready() { return g_ss_mgr.initState.load() == SS_INIT_READY; }
// An event is open or about to open.
bool event_running(uint32_t st) {
  return st == SS_STATUS_START || st == SS_STATUS_RECORDING || st == SS_STATUS_RESTART;
}
bool audio_enabled() { return g_ss_mgr.media.channel_enable[E_CHANNEL_AUDIO] != 0; }

// Clears the UniTm, fills it with the local time of the POSIX second t, and returns its day of the
// month (1..31).
int local_day(uint32_t t, UniTm* tm) {
  *tm = UniTm{};
  uni_time_get_local_tm(t, tm);
  return tm->tm_mday;
}

// Appends the working buffer to the current slice. The buffer is kept when the
// slice cannot be opened and dropped after a failed write.
void write_buffer_to_slice() {
  ss_mgr_t& m = g_ss_mgr;
  // "a+" appends, so each flush adds records after those already in the slice file.
  File f(fopen(m.slicePath, "a+"));
  if (!f) {
    PR_ERR("fail to open %s, errno %d", m.slicePath, errno);
    return;
  }
  if (m.bufFill > 0) {
    const size_t n = fwrite(m.buf, 1, m.bufFill, f.get());
    if (n != m.bufFill) PR_ERR("fwrite error! ret = %d\n", static_cast<int>(n));
  }
  fflush(f.get());
  fsync(fileno(f.get()));
  m.bufFill = 0;
}

// When the event directory is no longer writable, the buffered records are discarded so the writer
// can keep taking frames.
void __flush_storage_buffer_to_file() {
  if (__ss_check_path_writeable(g_ss_mgr.eventDir)) {
    write_buffer_to_slice();
  } else {
    PR_ERR("clean buffer...");
    g_ss_mgr.bufFill = 0;
  }
}

// Copies one frame record into the working buffer. A frame the ring buffer
// overwrote while it was copied is dropped.
void __ss_append_frame(const MediaFrame& f, int channel) {
  ss_mgr_t& m = g_ss_mgr;
  // The size is checked against the whole buffer, not the space left. __ss_put_frame flushes
  // beforehand so that the record fits behind bufFill.
  if (static_cast<uint64_t>(f.size) + SS_RECORD_HEADER_SIZE > m.bufCap || (f.data == nullptr && f.size > 0)) {
    PR_ERR("frame size %u does not fit the buffer %u, dropped", f.size, m.bufCap);
    return;
  }
  uint8_t* at = m.buf + m.bufFill;
  // A record is the encoded header (type, size, timestamp, pts) followed by size bytes of payload,
  // written at the end of the filled part.
  ss_record_encode({f.type, f.size, f.timestamp, f.pts}, at);
  if (f.size > 0) memcpy(at + SS_RECORD_HEADER_SIZE, f.data, f.size);
  // Channel -1 (the zeroed audio copy) skips the check because nothing was read from the ring
  // buffer. A dropped record is left unfilled and gets overwritten by the next one, since bufFill
  // has not moved.
  if (channel >= 0 && zubo_ipc_ring_buffer_frame_intact(channel, E_USER_STREAM_STORAGE) == 0) {
    PR_WARN("frame type %u overwritten while copied, dropped", f.type);
    return;
  }
  m.bufFill += SS_RECORD_HEADER_SIZE + f.size;
}

// Writes the event's info file as JSON with the format version, the current eventType and the main
// video codec. "wb+" replaces any earlier file of the same event.
void __set_info() {
  ss_mgr_t& m = g_ss_mgr;
  const uint32_t type = m.eventType.load();
  PR_DEBUG("type[%d] version[%d]", type, SS_INFO_VERSION);
  Json root(cJSON_CreateObject());
  if (!root) {
    PR_ERR("create cJSON failed");
    return;
  }
  cJSON_AddNumberToObject(root.get(), "version", SS_INFO_VERSION);
  cJSON_AddNumberToObject(root.get(), "eventType", type);
  cJSON_AddNumberToObject(root.get(), "codec", m.media.video_codec[E_CHANNEL_VIDEO]);
  JsonText text(cJSON_Print(root.get()));
  if (!text) {
    PR_ERR("create cJSON failed");
    return;
  }
  PR_DEBUG("cjsonStr [%s]", text.get());
  const std::string path = std::string(m.eventDir) + "/" + SS_INFO_NAME;
  File f(fopen(path.c_str(), "wb+"));
  if (!f) {
    PR_ERR("info %s open failed", path.c_str());
    return;
  }
  fwrite(text.get(), 1, strlen(text.get()), f.get());
  fflush(f.get());
  fsync(fileno(f.get()));
}

// Opens an event at the frame timestamp ts (ms). -1 (status 5) when the base path
// is not writable or the event's paths do not fit.
int __start_event_storage(uint64_t ts) {
  ss_mgr_t& m = g_ss_mgr;
  // lastSliceStart starts at the event start, so slice 0 runs until sliceDuration seconds have
  // passed.
  m.eventStartMs = ts;
  m.eventStart = m.lastSliceStart = static_cast<uint32_t>(ts / 1000);
  m.bufFill = 0;
  m.eventDir[0] = '\0';
  PR_DEBUG("new event time %d", m.eventStart);
  ss_log_int(22, static_cast<int32_t>(m.eventStart));
  UniTm tm;
  s_last_day = local_day(m.eventStart, &tm);
  char day[SS_PATH_MAX];
  char name[SS_EVENT_NAME_BUF];
  // The path checks run in order: base path writable, day directory under the root, event name
  // with duration 0, event directory that fits without truncation, then slice 0 inside it.
  if (!__ss_check_path_writeable(m.basePath) ||
      !ss_day_path(day, sizeof day, m.rootPath, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) ||
      !ss_event_name(name, m.eventStart, 0) ||
      snprintf(m.eventDir, sizeof m.eventDir, "%s/%s", day, name) >= static_cast<int>(sizeof m.eventDir) ||
      !ss_slice_path(m.slicePath, sizeof m.slicePath, m.eventDir, 0)) {
    m.eventDir[0] = '\0';
    m.status.store(SS_STATUS_PATH_ERR);
    ss_log_end_text(23, "path_err");
    return -1;
  }
  // Creates the day and event directories, including any missing parents, before the info file is
  // written into them.
  __ss_make_dirs(m.eventDir);
  __set_info();
  return 0;
}

// Closes the open event at t: the buffer goes to the current slice and the
// directory takes its duration. -1 when the event directory is not writable.
int __stop_event_storage(uint32_t t) {
  ss_mgr_t& m = g_ss_mgr;
  if (m.eventDir[0] == '\0') return 0;  // no event open
  if (!__ss_check_path_writeable(m.eventDir)) {
    m.eventDir[0] = '\0';
    m.bufFill = 0;
    m.status.store(SS_STATUS_IDLE);
    ss_log_end_text(24, "path_err");
    return -1;
  }
  PR_DEBUG("stop event time %d", t);
  ss_log_int(25, static_cast<int32_t>(t));
  if (m.bufFill > 0) PR_DEBUG("write buffer data size %d to file %s", m.bufFill, m.slicePath);
  // The rest of the buffer goes to the slice that is current at the close, even when it is empty,
  // so the file is opened and synced either way.
  write_buffer_to_slice();
  m.bufFill = 0;
  // Never a negative duration (clock set back): such an event keeps "_0000".
  uint32_t duration = t > m.eventStart ? t - m.eventStart : 0;
  if (duration > SS_EVENT_DURATION_MAX) duration = SS_EVENT_DURATION_MAX;
  std::string renamed(m.eventDir);
  char digits[8];
  snprintf(digits, sizeof digits, "%04u", duration);
  // The last four characters of the event directory name become the zero-padded duration. For
  // example, an event from 1000 closed at 1075 is renamed with "0075".
  renamed.replace(renamed.size() - 4, 4, digits);
  PR_DEBUG("rename event dir %s to %s", m.eventDir, renamed.c_str());
  if (duration == 0) {
    ss_log_end_int(26, static_cast<int32_t>(t));
  } else if (rename(m.eventDir, renamed.c_str()) != 0) {
    PR_ERR("rename fail, errno %d", errno);
  }
  m.eventDir[0] = '\0';
  return 0;
}

// Closes the open event and opens the next one at ts; false when the new one
// could not be opened.
bool cut_event(uint32_t t, uint64_t ts) {
  __stop_event_storage(t);
  return __start_event_storage(ts) == 0;
}

// Moves the status from what the writer saw to the one it acted on, unless a
// caller changed it meanwhile.
void settle_status(uint32_t from, uint32_t to) { g_ss_mgr.status.compare_exchange_strong(from, to); }

void __update_slice_file_name(uint32_t t, uint64_t ts) {
  ss_mgr_t& m = g_ss_mgr;
  // The signed compare catches time going backwards. An unsigned t - lastSliceStart would wrap in
  // that case.
  if (static_cast<int64_t>(t) < static_cast<int64_t>(m.eventStart)) {
    ss_log_end_int(40, static_cast<int32_t>(t));
    cut_event(t, ts);
    return;
  }
  if (t - m.lastSliceStart < m.sliceDuration) return;
  if (!__ss_check_path_writeable(m.eventDir)) {
    m.status.store(SS_STATUS_PATH_ERR);
    return;
  }
  write_buffer_to_slice();
  const uint32_t number = t - m.eventStart;
  ss_slice_path(m.slicePath, sizeof m.slicePath, m.eventDir, number);
  PR_DEBUG("new slice time %d, name %d", t, number);
  m.lastSliceStart = t;
}

// Stores one frame (Algorithm of the writer). Non-zero: the writer reads the
// same frame again.
int __ss_put_frame(const MediaFrame& f, int channel) {
  ss_mgr_t& m = g_ss_mgr;
  const uint32_t t = static_cast<uint32_t>(f.timestamp / 1000);
  const uint32_t st = m.status.load();
  // Leaving write mode NONE also closes any open event, whatever the status is.
  if (st == SS_STATUS_STOP || m.writeMode.load() == SS_WRITE_MODE_NONE) {
    __stop_event_storage(t);
    settle_status(st, SS_STATUS_IDLE);
    ss_log_text(27, "stat_stop");
    return 0;
  }
  if (st == SS_STATUS_RESTART || st == SS_STATUS_START) {
    // RESTART closes the open event before opening the next one, while START only opens one. A
    // failed open has already set the path-error status, so this frame is consumed and the writer
    // idles.
    const bool opened = st == SS_STATUS_RESTART ? cut_event(t, f.timestamp) : __start_event_storage(f.timestamp) == 0;
    if (!opened) return 0;
    settle_status(st, SS_STATUS_RECORDING);
    ss_log_text(27, st == SS_STATUS_RESTART ? "stat_reset" : "stat_start");
  } else if (st != SS_STATUS_RECORDING) {
    // Idle or path-error status set by a caller during the pass: returning -1 makes the writer
    // read this frame again.
    return -1;
  }
  // Audio frames never end, split or slice an event. These cuts happen only at video frames.
  if (f.type != E_AUDIO_FRAME) {
    const int64_t age = static_cast<int64_t>(t) - static_cast<int64_t>(m.eventStart);
    // The event limit only counts in event mode. Age is measured in whole seconds from the event
    // start. zubo_ipc_ss_stop_event sets the limit to 0, so the next video frame closes the event.
    if (m.writeMode.load() == SS_WRITE_MODE_EVENT && age >= static_cast<int64_t>(m.eventLimit.load())) {
      // The final frame is kept only if it fits without a flush. __stop_event_storage then writes
      // it out.
      if (static_cast<uint64_t>(m.bufFill) + f.size + SS_RECORD_HEADER_SIZE < m.bufCap) __ss_append_frame(f, channel);
      __stop_event_storage(t);
      settle_status(SS_STATUS_RECORDING, SS_STATUS_IDLE);
      ss_log_text(28, "event_timeout");
      return 0;
    }
    if (f.type == E_VIDEO_I_FRAME) {
      UniTm tm;
      const int day = local_day(t, &tm);
      if (s_last_day != -1 && day != s_last_day) {
        PR_DEBUG("dayswitch\n");
        if (!cut_event(t, f.timestamp)) return 0;
        ss_log_text(28, "day_switch");
      }
      s_last_day = day;
      // maxEventDuration splits long events in every write mode. For example, with the default 600
      // an all-time recording becomes events of about ten minutes.
      if (age >= static_cast<int64_t>(m.maxEventDuration.load())) {
        PR_DEBUG("event too long, split");
        if (!cut_event(t, f.timestamp)) return 0;
        ss_log_text(28, "event_split");
      }
      __update_slice_file_name(t, f.timestamp);
      if (m.eventDir[0] == '\0') return 0;  // the cut above could not open the next event
    }
  }
  // Flushes when the record would reach the capacity, keeping at least one free byte.
  if (static_cast<uint64_t>(m.bufFill) + f.size + SS_RECORD_HEADER_SIZE >= m.bufCap) __flush_storage_buffer_to_file();
  __ss_append_frame(f, channel);
  return 0;
}

// The silence that replaces audio data in data mode 0 (zero-filled, grown on need).
struct Silence {
  uint8_t* data = nullptr;
  uint32_t size = 0;
  uint8_t* get(uint32_t need) {
    if (need > size) {
      Free(data);
      data = static_cast<uint8_t*>(Malloc(static_cast<int>(need)));
      size = data != nullptr ? need : 0;
      if (data == nullptr) {
        PR_ERR("malloc failed\n");
        return nullptr;
      }
      memset(data, 0, need);
    }
    return data;
  }
  ~Silence() { Free(data); }
};

MediaFrame frame_of(const ring_buffer_node_t* node) {
  return {node->type, node->data, node->size, node->pts, node->timestamp};
}

// A node handed over before the ring buffer published its frame (seqNo 0) is
// read again at the next pass.
bool published(ring_buffer_node_t* node) {
  return std::atomic_ref<uint32_t>(node->seqNo).load(std::memory_order_acquire) != 0;
}

void __thread_stream_storage(void*) {
  ss_mgr_t& m = g_ss_mgr;
  PR_DEBUG("stream_storage thread start");
  int video_retry = 0;
  int audio_retry = 0;
  {
    Silence silence;
    while (ready()) {
      const uint32_t st = m.status.load();
      if (st == SS_STATUS_IDLE || st == SS_STATUS_PATH_ERR) {
        uni_system_sleep(50);
        // writerActive is cleared only while the writer idles. zubo_ipc_ss_set_data_mode waits on
        // it.
        m.writerActive.store(0);
        continue;
      }
      m.writerActive.store(1);
      if (st == SS_STATUS_START) {
        // Pre-recording moves the reader back fps × preRecordTime frames. For example, 25 fps and
        // 3 s anchor 75 frames before the newest one. The anchor is retried every 20 ms until it
        // succeeds or the storage stops being ready.
        const int frames = m.media.video_fps[E_CHANNEL_VIDEO] * static_cast<int>(m.preRecordTime.load());
        while (zubo_ipc_ring_buffer_anchor_user(E_CHANNEL_VIDEO, E_USER_STREAM_STORAGE, frames, 1) != 0 && ready())
          uni_system_sleep(20);
      }
      ring_buffer_node_t* video =
          zubo_ipc_ring_buffer_get_video_frame(E_CHANNEL_VIDEO, E_USER_STREAM_STORAGE, video_retry);
      ring_buffer_node_t* audio =
          audio_enabled() ? zubo_ipc_ring_buffer_get_audio_frame(E_CHANNEL_AUDIO, E_USER_STREAM_STORAGE, audio_retry)
                          : nullptr;
      if (video == nullptr && audio == nullptr) {
        uni_system_sleep(10);
        continue;
      }
      if (video != nullptr) {
        // The retry flag asks the ring buffer for the same frame on the next pass. It is set for
        // an unpublished node or when __ss_put_frame refuses the frame.
        video_retry = !published(video) || __ss_put_frame(frame_of(video), E_CHANNEL_VIDEO) != 0;
      }
      if (audio != nullptr && !published(audio)) {
        audio_retry = 1;
      } else if (audio != nullptr) {
        MediaFrame f = frame_of(audio);
        int channel = E_CHANNEL_AUDIO;
        // Data mode 0 stores each audio record with its real type, size and timestamps but zeroed
        // payload.
        if (m.dataMode.load() == 0) {
          if (uint8_t* zeros = silence.get(f.size)) {
            f.data = zeros;
            channel = -1;  // nothing of the ring buffer is copied
          }
        }
        audio_retry = __ss_put_frame(f, channel) != 0;
      }
    }
  }
  PR_DEBUG("stream_storage thread finish");
  // Cleared before the handle is freed. zubo_ipc_ss_uninit waits on this flag and frees the buffer
  // only after it drops.
  m.writerRunning.store(false);
  DeleteThrdHandle(m.writerThread);
}

// running is set before the thread is created so that a waiter never sees the thread as ended too
// early. A failed create sets it back.
int start_thread(ThrdHandle* handle, std::atomic<bool>* running, ThrdFunc func, const char* name) {
  const ThrdParam param{0, 0, name};
  running->store(true);
  const int rc = CreateAndStart(handle, nullptr, nullptr, func, nullptr, &param);
  if (rc != 0) running->store(false);
  return rc;
}

void wait_thread_end(const std::atomic<bool>& running) {
  while (running.load()) uni_system_sleep(10);
}

bool valid_path(const char* path) { return path != nullptr && path[0] != '\0'; }

// Working buffer for six seconds of media; the slice duration from the GOP.
int __ss_prepare_working_buffer() {
  ss_mgr_t& m = g_ss_mgr;
  const IpcMediaInfo& media = m.media;
  const int fps = media.video_fps[E_CHANNEL_VIDEO];
  const uint32_t gop_secs = fps > 0 && media.video_gop[E_CHANNEL_VIDEO] > 0
                                ? static_cast<uint32_t>(media.video_gop[E_CHANNEL_VIDEO] / fps)
                                : 0;
  // The slice length in seconds comes from the GOP length. Under 6 s it is 10, from 6 to 9 s it is
  // twice the GOP, and from 10 s up it is the GOP itself. For example, a GOP of 200 at 25 fps is 8
  // s, which gives 16 s slices.
  m.sliceDuration = gop_secs < 6 ? 10 : gop_secs < 10 ? gop_secs * 2 : gop_secs;
  auto positive = [](int32_t v) { return static_cast<uint64_t>(v > 0 ? v : 0); };
  // 768 = 6 × 1024 / 8. For example, a bitrate of 1024 gives 786432 bytes.
  uint64_t cap = positive(media.video_bitrate[E_CHANNEL_VIDEO]) * 768;  // six seconds of video
  if (audio_enabled())  // six seconds of audio
    cap += positive(media.audio_sample[E_CHANNEL_AUDIO]) * positive(media.audio_databits[E_CHANNEL_AUDIO]) * 6 / 8;
  ss_log_int(6, static_cast<int32_t>(cap));
  // A zero or too large capacity is refused before Malloc, because the size is passed as an int.
  if (cap == 0 || cap > INT32_MAX || (m.buf = static_cast<uint8_t*>(Malloc(static_cast<int>(cap)))) == nullptr) {
    PR_ERR("fail to malloc buffer for stream storage size %d, slice_duration %d", static_cast<int>(cap),
           m.sliceDuration);
    ss_log_text(5, "buf_err");
    return -1;
  }
  m.bufCap = static_cast<uint32_t>(cap);
  m.bufFill = 0;
  return 0;
}

}  // namespace

// ---- Internal calls ----

int __ss_check_path_writeable(const char* path) {
  // Returns 1 only for a non-empty path that access() reports as writable. Each failure also adds
  // to the shared I/O error counter.
  if (path != nullptr && path[0] != '\0' && access(path, W_OK) == 0) return 1;
  const uint32_t n = s_not_writable.fetch_add(1);
  if (n % kNotWritableLogEvery == 0) PR_ERR("base_path[%s] un writeable", path != nullptr ? path : "");
  g_ss_io_errors.fetch_add(1);
  return 0;
}

// Creates every '/'-separated prefix in turn and accepts those that already exist. For example,
// "/mnt/sd/a" makes "/mnt", "/mnt/sd" and then "/mnt/sd/a". Searching from at + 1 skips the
// leading '/', which would give an empty prefix.
int __ss_make_dirs(const char* path) {
  PR_DEBUG("mkdirs:%s", path);
  std::string current;
  const std::string whole(path);
  size_t at = 0;
  while (at != std::string::npos) {
    at = whole.find('/', at + 1);
    current = whole.substr(0, at);
    if (current.empty()) continue;
    if (mkdir(current.c_str(), 0755) != 0 && errno != EEXIST) {
      PR_ERR("mkdir fail. currentPath = %s, errno %d\n", current.c_str(), errno);
      if (errno == EIO) g_ss_io_errors.fetch_add(1);
      return -1;
    }
  }
  return 0;
}

uint32_t __ss_get_stream_storage_status() { return g_ss_mgr.status.load(); }

int __ss_set_stream_storage_status(int request) {
  std::atomic<uint32_t>& status = g_ss_mgr.status;
  uint32_t cur = status.load();
  PR_DEBUG("set status to %d, current status: %d", request, cur);
  // A stop becomes STOP for the writer to act on while an event is open or pending. Otherwise it
  // sets idle directly. The CAS loop retries if the status changed in between.
  if (request == SS_REQUEST_STOP) {
    for (;;) {
      // A pending restart has an open event too: it is closed like a recording one.
      const uint32_t next = event_running(cur) || cur == SS_STATUS_STOP ? SS_STATUS_STOP : SS_STATUS_IDLE;
      if (status.compare_exchange_weak(cur, next)) return 0;
    }
  }
  if (request != SS_REQUEST_START) {
    PR_ERR("invalid status setting, START & STOP only");
    return -2;
  }
  for (;;) {
    if (cur == SS_STATUS_STOP) {
      PR_DEBUG("during stop process, wait");
      while ((cur = status.load()) == SS_STATUS_STOP && ready()) uni_system_sleep(20);
      PR_DEBUG("start");
      if (cur == SS_STATUS_STOP) return 0;  // the writer ended meanwhile
      continue;
    }
    // A start while recording or already restarting becomes RESTART so that the open event is cut.
    // From idle, path error or start it becomes START.
    const uint32_t next = cur == SS_STATUS_RECORDING || cur == SS_STATUS_RESTART ? SS_STATUS_RESTART : SS_STATUS_START;
    if (status.compare_exchange_weak(cur, next)) return 0;
  }
}

// Prepares recording on a card: the record root under basePath, the working buffer (kept from an
// earlier run if present), then the writer thread.
int __zubo_ipc_ss_init_real(const char* basePath, const IpcMediaInfo* media, uint32_t) {
  ss_mgr_t& m = g_ss_mgr;
  if (!valid_path(basePath) || media == nullptr) {
    PR_ERR("the base path is null");
    ss_log_text(5, "path_err");
    return -2;
  }
  struct stat st{};
  if (stat(basePath, &st) != 0) {
    PR_ERR("the base path NOT exist %s", basePath);
    ss_log_text(5, "path_none");
    return -2;
  }
  if (!ss_record_root(m.rootPath, sizeof m.rootPath, basePath) || __ss_make_dirs(m.rootPath) != 0) {
    ss_log_text(5, "mkdir_err");
    return -1;
  }
  if (m.buf == nullptr && __ss_prepare_working_buffer() != 0) return -1;
  PR_DEBUG("stream storage seize %d bytes memory for media data, slice duration %d", m.bufCap, m.sliceDuration);
  // READY is set before the writer starts because the writer loop runs only while ready() holds.
  m.initState.store(SS_INIT_READY);
  if (const int rc = start_thread(&m.writerThread, &m.writerRunning, __thread_stream_storage, "stream_storage");
      rc != 0) {
    PR_ERR("__thread_stream_storage create failed ret[%d]", rc);
    // A failed writer start goes back to monitoring and frees the buffer, so a later call prepares
    // it again.
    m.initState.store(SS_INIT_MONITOR);
    Free(m.buf);
    m.buf = nullptr;
    m.bufCap = 0;
    ss_log_text(5, "thread_err");
    return -1;
  }
  ss_log_text(5, "real_ok");
  PR_DEBUG("stream storage with SD init success");
  return 0;
}

// ---- Interface ----

int zubo_ipc_ss_init(const char* basePath, const IpcMediaInfo* media, uint32_t maxEventsPerDay) {
  ss_mgr_t& m = g_ss_mgr;
  if (!valid_path(basePath) || media == nullptr) {
    PR_ERR("the base path is null");
    return -2;
  }
  const int32_t codec = media->video_codec[E_CHANNEL_VIDEO];
  if (codec < 0 || static_cast<uint32_t>(codec) > kVideoCodecMax) {
    PR_ERR("video codec invalid %d", media->video_codec[E_CHANNEL_VIDEO]);
    return -2;
  }
  if (const uint32_t state = m.initState.load(); state != SS_INIT_NONE) {
    PR_ERR("stream storage is inited already %d", state);
    return -1;
  }
  if (strnlen(basePath, SS_PATH_MAX) >= SS_PATH_MAX) {
    PR_ERR("the base path is too long");
    return -2;
  }
  __ss_log_seq_init();
  PR_NOTICE("Init stream_storage.base_path:%s v:%d a:%d, max event per day %d", basePath,
            media->video_codec[E_CHANNEL_VIDEO], media->audio_codec[E_CHANNEL_AUDIO], maxEventsPerDay);
  snprintf(m.basePath, sizeof m.basePath, "%s", basePath);
  m.media = *media;
  m.preRecordTime.store(SS_PRE_RECORD_DEFAULT);
  m.maxEventDuration.store(SS_MAX_EVENT_DURATION);
  // Defaults for a new init: audio is stored as captured, nothing is written until a write mode is
  // set, and pre-record and maximum event length take the library defaults.
  m.dataMode.store(1);
  m.writeMode.store(SS_WRITE_MODE_NONE);
  m.maxEventsPerDay = maxEventsPerDay;
  m.initState.store(SS_INIT_MONITOR);
  if (const int rc = start_thread(&m.monitorThread, &m.monitorRunning, __thread_disk_monitor, "disk_monitor");
      rc != 0) {
    PR_ERR("__thread_disk_monitor create failed ret[%d]", rc);
    ss_log_end_text(1, "thread_err");
    return -1;
  }
  const int32_t one = 1;
  zubo_ipc_skill_enable(IPC_SKILL_LOCAL_STORAGE, &one);
  ss_log_end_text(1, "init_ok");
  PR_NOTICE("stream storage task init success");
  return 0;
}

// Clearing initState ends both thread loops. The buffer and status are reset only after both
// threads have signalled their end.
int zubo_ipc_ss_uninit() {
  ss_mgr_t& m = g_ss_mgr;
  m.writeMode.store(SS_WRITE_MODE_NONE);
  m.initState.store(SS_INIT_NONE);
  wait_thread_end(m.writerRunning);
  wait_thread_end(m.monitorRunning);
  Free(m.buf);
  m.buf = nullptr;
  m.bufCap = m.bufFill = 0;
  m.status.store(SS_STATUS_IDLE);
  m.eventDir[0] = '\0';
  __ss_log_seq_release();
  return 0;
}

int zubo_ipc_ss_set_write_mode(int mode) {
  ss_mgr_t& m = g_ss_mgr;
  if (!ready()) {
    PR_ERR("storage not inited");
    return -1;
  }
  if (mode < SS_WRITE_MODE_NONE || mode > SS_WRITE_MODE_ALL) {
    PR_ERR("unsupported write mode %d", mode);
    return -2;
  }
  const uint32_t old = m.writeMode.exchange(static_cast<uint32_t>(mode));
  PR_NOTICE("write_mode set %d -> %d", old, mode);
  // Switching to all-time recording starts it and switching to none stops it. Switching to event
  // mode changes no status, so events wait for the event calls.
  if (static_cast<uint32_t>(mode) != old) {
    if (mode == SS_WRITE_MODE_ALL) __ss_set_stream_storage_status(SS_REQUEST_START);
    if (mode == SS_WRITE_MODE_NONE) __ss_set_stream_storage_status(SS_REQUEST_STOP);
  } else if (mode == SS_WRITE_MODE_ALL && m.status.load() == SS_STATUS_PATH_ERR) {
    __ss_set_stream_storage_status(SS_REQUEST_START);
  }
  return 0;
}

int zubo_ipc_ss_get_write_mode() { return static_cast<int>(g_ss_mgr.writeMode.load()); }

int zubo_ipc_ss_set_data_mode(int enable) {
  ss_mgr_t& m = g_ss_mgr;
  PR_NOTICE("cur write_mode %d enable[%d]", m.writeMode.load(), enable);
  if (m.writeMode.load() == SS_WRITE_MODE_EVENT) {
    PR_DEBUG("step");
    __ss_set_stream_storage_status(SS_REQUEST_STOP);
    // In event mode the writer closes the open event before the audio mode changes. It waits at
    // most 60 × 50 ms = 3 s for the writer to go idle, then requests a start again.
    for (uint32_t i = 0; i < kDataModeWaitTries && m.writerActive.load() == 1; ++i) uni_system_sleep(50);
    __ss_set_stream_storage_status(SS_REQUEST_START);
  }
  m.dataMode.store(enable != 0 ? 1 : 0);
  PR_DEBUG("end");
  return 0;
}

namespace {

// The checks of the event calls: 0, or -1 with the caller's log entry.
int event_call_check(uint8_t entry, bool needEventMode) {
  if (!ready()) {
    PR_ERR("the ss mgr not inited");
    return -1;
  }
  const uint32_t mode = g_ss_mgr.writeMode.load();
  // needEventMode requires event mode, otherwise any mode but none passes. Entry 0 means nothing
  // is logged.
  if (needEventMode ? mode != SS_WRITE_MODE_EVENT : mode == SS_WRITE_MODE_NONE) {
    PR_ERR("curr mode:%d not support event.", mode);
    if (entry != 0) ss_log_text(entry, "mode_err");
    return -1;
  }
  return 0;
}

// Status 0 or 5 becomes 1 with the given event limit.
bool request_event(uint32_t limit) {
  uint32_t cur = g_ss_mgr.status.load();
  while (cur == SS_STATUS_IDLE || cur == SS_STATUS_PATH_ERR) {
    // The limit is stored before the status moves, so the writer sees it once it sees START. The
    // loop repeats only while the status is still idle or path error.
    g_ss_mgr.eventLimit.store(limit);
    if (g_ss_mgr.status.compare_exchange_weak(cur, SS_STATUS_START)) return true;
  }
  return false;
}

}  // namespace

int zubo_ipc_ss_start_event() {
  PR_NOTICE("start new event");
  if (event_call_check(20, true) != 0) return -1;
  ss_log_int(20, static_cast<int32_t>(uni_time_get_posix()));
  if (request_event(g_ss_mgr.maxEventDuration.load())) return 0;
  PR_ERR("current event is not stopped,unable to start new one");
  return -1;
}

int zubo_ipc_ss_stop_event() {
  PR_NOTICE("stop event");
  if (event_call_check(21, true) != 0) return -1;
  ss_log_int(21, static_cast<int32_t>(uni_time_get_posix()));
  if (event_running(g_ss_mgr.status.load())) {
    g_ss_mgr.eventLimit.store(0);
    return 0;
  }
  PR_ERR("No event on going now");
  return -1;
}

int zubo_ipc_ss_start_event_by_type(int type) {
  ss_mgr_t& m = g_ss_mgr;
  PR_NOTICE("start new event type[%d]", type);
  if (event_call_check(0, false) != 0) return -1;
  m.eventType.store(static_cast<uint32_t>(type));
  if (request_event(SS_MAX_EVENT_DURATION)) return 0;
  // In all-time mode with an event open, the open event is cut into a new one carrying the type.
  // The call still returns -1.
  if (m.writeMode.load() == SS_WRITE_MODE_ALL) {
    PR_NOTICE("cur all time mode,force split new file type[%d]", type);
    m.status.store(SS_STATUS_RESTART);
    return -1;
  }
  PR_ERR("current event is not stopped,unable to start new one");
  return -1;
}

int zubo_ipc_ss_stop_event_by_type(int type) {
  ss_mgr_t& m = g_ss_mgr;
  PR_NOTICE("stop event type [%d]", type);
  if (!ready()) {
    PR_ERR("the ss mgr not inited");
    return -1;
  }
  switch (m.writeMode.load()) {
    case SS_WRITE_MODE_EVENT:
      if (event_running(m.status.load())) {
        m.eventLimit.store(0);
        return 0;
      }
      PR_ERR("No event on going now");
      return -1;
    case SS_WRITE_MODE_ALL:
      PR_NOTICE("cur all write mode,force restart");
      m.status.store(SS_STATUS_RESTART);
      // The type goes back to 0 and the forced restart opens the next event with it.
      m.eventType.store(0);
      return 0;
    default:
      PR_ERR("cur not support");
      return -1;
  }
}

int zubo_ipc_ss_trigger_event(uint32_t seconds) {
  ss_mgr_t& m = g_ss_mgr;
  if (seconds > m.maxEventDuration.load()) {
    PR_ERR("max event duration %d(%d)", seconds, m.maxEventDuration.load());
    return -2;
  }
  if (event_call_check(0, true) != 0) return -1;
  // Only an idle status starts a new event here, unlike request_event, which also takes path
  // error.
  uint32_t cur = m.status.load();
  if (cur == SS_STATUS_IDLE) {
    m.eventLimit.store(seconds);
    if (m.status.compare_exchange_strong(cur, SS_STATUS_START)) return 0;
  }
  if (event_running(cur)) {
    // Extends a running event. For example, a limit of 30 plus a trigger of 20 lets the event run
    // to 50 s after its start.
    m.eventLimit.fetch_add(seconds);
    return 0;
  }
  PR_ERR("curr status:%d not valid for new event.", cur);
  return -1;
}

int zubo_ipc_ss_set_pre_record_time(uint32_t seconds) {
  if (g_ss_mgr.initState.load() == SS_INIT_NONE) {
    PR_ERR("the ss mgr not inited");
    return -1;
  }
  // Takes effect at the next START, when the writer anchors fps × seconds frames back.
  if (seconds > SS_PRE_RECORD_MAX) {
    PR_ERR("pre record frame num too big, %d max", SS_PRE_RECORD_MAX);
    return -1;
  }
  g_ss_mgr.preRecordTime.store(seconds);
  return 0;
}

int zubo_ipc_ss_set_max_event_duration(uint32_t seconds) {
  if (g_ss_mgr.initState.load() == SS_INIT_NONE) {
    PR_ERR("the ss mgr not inited");
    return -1;
  }
  if (seconds > SS_MAX_EVENT_DURATION) {
    PR_ERR("max event duration should NOT > %d", SS_MAX_EVENT_DURATION);
    return -1;
  }
  g_ss_mgr.maxEventDuration.store(seconds);
  return 0;
}
