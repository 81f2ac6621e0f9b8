#include "zubo_ipc_sdk/stream_storage/ss_playback.h"

#include <cjson/cJSON.h>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/text_format.h"
#include "zubo_ipc_sdk/stream_storage/ss_internal.h"
#include "zubo_base/json_owned.h"

namespace {

constexpr uint32_t kDefaultFrameCap = 307200;  // when the ring buffer reports no frame size
constexpr uint32_t kSeekRecordMax = 512000;
constexpr int kSeekIFramesMax = 50;
constexpr uint32_t kSliceTries = 15;
constexpr uint32_t kNextEventMax = 3600;
constexpr uint32_t kPaceMaxMs = 80;
constexpr int kErrorsMax = 500;
constexpr size_t kInfoMax = 4096;
constexpr size_t kPbStack = 1024 * 1024;
constexpr size_t kDlStack = 512 * 1024;
constexpr uint32_t kIdleMs = 1000;
constexpr uint32_t kDlPauseMs = 50;
constexpr uint32_t kDlGapMs = 5;
constexpr uint32_t kH265 = MEDIA_CODEC_VIDEO_H265;
constexpr uint32_t kH265Bit = 0x100;
constexpr uint32_t kDownloadDone = 100;

enum TaskState : uint32_t { kTaskNone = 0, kTaskRun = 1, kTaskStop = 2 };
enum DlStatus : uint32_t { kDlNone = 0, kDlStart = 1, kDlStop = 2, kDlPause = 3, kDlResume = 4, kDlCancel = 5 };

// One playback slot. `mutex` guards the slice file, the pause flag, the current
// event and the paths; `control` orders start and stop of the playback task,
// `dlControl` start, stop and clearing of the download. Task handles are joined
// by those callers, never by the task itself.
struct PbSlot {
  std::atomic<uint32_t> started;
  SsPbEventCb eventCb;
  SsPbVideoCb videoCb;
  SsPbAudioCb audioCb;
  std::atomic<uint32_t> codec;  // read by the task while it dispatches
  pthread_t task;
  bool hasTask;
  std::atomic<uint32_t> taskState;
  ss_event_t curEvent;
  std::atomic<uint32_t> mute;
  uint32_t pause;
  FILE* file;
  char curFilePath[SS_PATH_MAX];  // day directory of the current event
  char curDir[SS_EVENT_NAME_BUF];
  uint32_t curFileIdx;
  uint32_t curFileTimeSize;
  uint8_t* frameBuf;
  uint32_t frameBufCap;
  std::mutex mutex;
  std::mutex control;
  uint32_t playEnd;
  uint32_t curPbFileSeek;
  std::atomic<uint32_t> dlStatus;
  pthread_t dlTask;
  bool hasDlTask;
  std::mutex dlControl;
  std::atomic<uint32_t> dlRunning;
  uint8_t* dlBuf;
  uint32_t dlBufCap;
  char dlFilePath[SS_PATH_MAX];
  char dlDir[SS_EVENT_NAME_BUF];
  uint32_t dlEventSize;  // slice numbers scanned: 0 .. dlEventSize - 1
};

PbSlot s_slots[SS_PB_SLOTS];
std::atomic<uint32_t> s_dayEnd[SS_PB_SLOTS];
std::atomic<int32_t> s_accelerate{8};

struct DirClose {
  void operator()(DIR* d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirClose>;

struct FileClose {
  void operator()(FILE* f) const { fclose(f); }
};

bool valid_index(int index) {
  if (index >= 0 && index < SS_PB_SLOTS) return true;
  PR_ERR("input pb idx is invalid %d %d", index, SS_PB_SLOTS);
  return false;
}

// The largest frame the ring buffer holds, or the default when it reports none.
uint32_t max_frame_size() {
  const uint32_t size = zubo_ipc_ring_buffer_get_max_frame_size();
  return size == 0 || size == 0xFFFFFFFFu ? kDefaultFrameCap : size;
}

bool is_kind(DIR* dir, const dirent* ent, mode_t kind) {
  if (ent->d_type != DT_UNKNOWN) return (kind == S_IFDIR && ent->d_type == DT_DIR) || (kind == S_IFREG && ent->d_type == DT_REG);
  struct stat st{};
  return fstatat(dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && (st.st_mode & S_IFMT) == kind;
}

bool dot_entry(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// "<root>/YYYY/MM/DD" of the local date of a start; false without a recording
// root (storage not ready): nothing outside the card is ever looked at.
bool event_day_path(uint32_t start, char* out) {
  const char* root = g_ss_mgr.rootPath;
  if (root[0] == '\0') return false;
  zubo_ipc_tm_t tm{};
  if (zubo_ipc_get_local_time(start, &tm) != 0) return false;
  if (!ss_day_path(out, SS_PATH_MAX, root, tm.tm_year, tm.tm_mon, tm.tm_mday)) return false;
  PR_DEBUG("abs_file[%s]", out);
  return true;
}

// ---- .info and card look-ups ----

void __get_info(const char* path, uint32_t* type, uint32_t* version, uint32_t* codec) {
  std::unique_ptr<FILE, FileClose> file(fopen(path, "rb"));
  if (!file) {
    PR_ERR("info %s open failed", path);
    return;
  }
  char text[kInfoMax];
  const size_t len = fread(text, 1, sizeof text, file.get());
  Json root(cJSON_ParseWithLength(text, len));
  *type = 0;
  *version = SS_INFO_VERSION;
  *codec = SS_INFO_DEFAULT_CODEC;
  if (!root) {
    PR_ERR("info parse failed");
    return;
  }
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root.get(), "eventType");
  if (cJSON_IsNumber(item))
    *type = static_cast<uint32_t>(item->valueint);
  else
    PR_ERR("eventtype parse failed");
  item = cJSON_GetObjectItemCaseSensitive(root.get(), "version");
  if (cJSON_IsNumber(item)) *version = static_cast<uint32_t>(item->valueint);
  item = cJSON_GetObjectItemCaseSensitive(root.get(), "codec");
  if (cJSON_IsNumber(item))
    *codec = static_cast<uint32_t>(item->valueint);
  else
    PR_ERR("cJsonCodec is NULL");
}

uint32_t info_type(const char* dayPath, const char* name) {
  uint32_t type = 0, version = 0, codec = 0;
  __get_info(text_printf("%s/%s/%s", dayPath, name, SS_INFO_NAME).c_str(), &type, &version, &codec);
  return type;
}

int __ss_pb_set_codec(const char* infoPath, int index) {
  if (infoPath == nullptr || index < 0 || index >= SS_PB_SLOTS) {
    PR_ERR("param is invalid!");
    return -2;
  }
  uint32_t type = 0, version = 0, codec = 0;
  __get_info(infoPath, &type, &version, &codec);
  s_slots[index].codec = codec;
  return 0;
}

void set_codec_of(int index, const char* dayPath, const char* name) {
  __ss_pb_set_codec(text_printf("%s/%s/%s", dayPath, name, SS_INFO_NAME).c_str(), index);
}

// The event directory of a start in a day directory.
int __ss_pb_search_event_dir(const char* dayPath, uint32_t start, char name[SS_EVENT_NAME_BUF]) {
  Dir dir(opendir(dayPath));
  if (!dir) {
    PR_ERR("open dir fail maybe not exist: %s", dayPath);
    return -1;
  }
  PR_DEBUG("ItoABuff[%010u]", start);
  while (const dirent* ent = readdir(dir.get())) {
    uint32_t s = 0, d = 0;
    if (ss_parse_event_name(ent->d_name, &s, &d) && s == start) {
      PR_DEBUG("find file %s", ent->d_name);
      memcpy(name, ent->d_name, SS_EVENT_NAME_BUF);
      return 0;
    }
  }
  return -1;
}

// The smallest slice number above *number among the directory's slices.
int __ss_pb_find_next_filename(const char* eventPath, uint32_t* number) {
  if (eventPath == nullptr || number == nullptr) {
    PR_ERR("input error");
    return -1;
  }
  Dir dir(opendir(eventPath));
  if (!dir) {
    PR_ERR("open dir fail maybe not exist: %s", eventPath);
    return -1;
  }
  bool found = false;
  uint32_t best = 0;
  while (const dirent* ent = readdir(dir.get())) {
    uint32_t n = 0;
    if (ss_parse_slice_name(ent->d_name, &n) && n > *number && (!found || n < best) &&
        is_kind(dir.get(), ent, S_IFREG)) {
      best = n;
      found = true;
    }
  }
  if (!found) return -1;
  *number = best;
  return 0;
}

// The largest slice number of an event directory (0 when it has none).
int __ss_pb_get_max_file_by_dir(const char* dayPath, const char* name, uint32_t* max) {
  const std::string path = text_printf("%s/%s", dayPath, name);
  Dir dir(opendir(path.c_str()));
  if (!dir) {
    PR_ERR("open dir fail maybe not exist: %s", path.c_str());
    return -1;
  }
  uint32_t best = 0;
  while (const dirent* ent = readdir(dir.get())) {
    uint32_t n = 0;
    if (ss_parse_slice_name(ent->d_name, &n) && n > best && is_kind(dir.get(), ent, S_IFREG)) best = n;
  }
  *max = best;
  return 0;
}

std::string slice_path(const char* dayPath, const char* name, uint32_t number) {
  return text_printf("%s/%s/%04u.media", dayPath, name, number);
}

// ---- Slot files (callers hold the slot mutex) ----

void close_slice(PbSlot& s) {
  if (s.file == nullptr) return;
  PR_DEBUG("close file");
  fclose(s.file);
  s.file = nullptr;
}

void __close_pb_files(PbSlot& s) {
  s.curEvent = {};
  close_slice(s);
}

int __open_pb_files(PbSlot& s, uint32_t number) {
  close_slice(s);
  const std::string path = slice_path(s.curFilePath, s.curDir, number);
  s.file = fopen(path.c_str(), "rb");
  if (s.file == nullptr) {
    PR_ERR("file access but open failed[%s]", path.c_str());
    return -1;
  }
  s.curFileIdx = number;
  s.curPbFileSeek = 0;
  return 0;
}

int __resume_pb_files(PbSlot& s) {
  close_slice(s);
  const std::string path = slice_path(s.curFilePath, s.curDir, s.curFileIdx);
  PR_DEBUG("abs file[%s] seek[%u]", path.c_str(), s.curPbFileSeek);
  s.file = fopen(path.c_str(), "rb");
  if (s.file == nullptr) {
    PR_ERR("pb file[%s] open failed", path.c_str());
    return -1;
  }
  if (fseek(s.file, static_cast<long>(s.curPbFileSeek), SEEK_SET) != 0) {
    PR_ERR("pb file[%s] fseek failed", path.c_str());
    close_slice(s);
    return -1;
  }
  return 0;
}

// Opens the first slice at or after `number`, else the next contiguous event.
int __ss_pb_move_to_next_file(int index, uint32_t number) {
  PbSlot& s = s_slots[index];
  for (uint32_t n = number; n < number + kSliceTries; ++n) {
    if (access(slice_path(s.curFilePath, s.curDir, n).c_str(), R_OK) == 0) {
      PR_DEBUG("open new file");
      return __open_pb_files(s, n);
    }
  }
  const std::string eventPath = text_printf("%s/%s", s.curFilePath, s.curDir);
  if (number + kSliceTries < s.curFileTimeSize) {
    PR_ERR("unnormel curPath[%s] curEvent[%s] curPbTimeValue[%u] curFileTimeSize[%u]", s.curFilePath, s.curDir,
           number, s.curFileTimeSize);
    uint32_t next = number;
    if (__ss_pb_find_next_filename(eventPath.c_str(), &next) == 0) {
      if (__open_pb_files(s, next) != 0) {
        PR_ERR("file access but open failed[%s] index[%u]", eventPath.c_str(), next);
        return -1;
      }
      PR_DEBUG("file[%s] index[%u] open success", eventPath.c_str(), next);
      return 0;
    }
  }

  // The event is exhausted: go on with the event that starts where it ends.
  uint32_t start = 0, duration = 0;
  if (!ss_parse_event_name(s.curDir, &start, &duration) || s.curFileTimeSize == 0) return -1;
  const uint32_t key = start + s.curFileTimeSize;
  PR_DEBUG("searchKey = %u", key);
  char name[SS_EVENT_NAME_BUF];
  if (__ss_pb_search_event_dir(s.curFilePath, key, name) != 0) {
    PR_ERR("cant find file time[%u]", key);
    return -1;
  }
  PR_DEBUG("get fileName[%s]", name);
  ss_parse_event_name(name, &start, &duration);
  memcpy(s.curDir, name, sizeof s.curDir);
  s.curFileTimeSize = duration;
  PR_DEBUG("get eventtime = %u", duration);
  if (s.curFileTimeSize > kNextEventMax) {
    PR_ERR("curFileTimeSize[%u]  error", s.curFileTimeSize);
    s.curFileTimeSize = 0;
    return -1;
  }
  if (s.curFileTimeSize == 0 && __ss_pb_get_max_file_by_dir(s.curFilePath, s.curDir, &s.curFileTimeSize) != 0) {
    PR_ERR("get max file failed");
    return -1;
  }
  PR_DEBUG("close cur file");
  close_slice(s);
  set_codec_of(index, s.curFilePath, s.curDir);
  s.curPbFileSeek = 0;
  s.curFileIdx = 0;
  const std::string first = slice_path(s.curFilePath, s.curDir, 0);
  PR_DEBUG("fopen file[%s]", first.c_str());
  s.file = fopen(first.c_str(), "rb");
  if (s.file == nullptr) {
    PR_ERR("file [%s] open failed", first.c_str());
    return -1;
  }
  s.curEvent.start = start;
  s.curEvent.end = start + s.curFileTimeSize;
  PR_DEBUG("next fragment info [%u-%u]", s.curEvent.start, s.curEvent.end);
  return 0;
}

// Positions the open slice at the last I frame before `time` (at the first I
// frame when none lies before it).
int __ss_pb_seek_file(PbSlot& s, uint32_t time) {
  PR_DEBUG("fp = %p  time[%u]", static_cast<void*>(s.file), time);
  struct stat st{};
  if (fstat(fileno(s.file), &st) != 0) return -1;
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  PR_DEBUG("fileTotolLen = %llu", static_cast<unsigned long long>(length));
  if (length == 0) return fseek(s.file, 0, SEEK_SET) == 0 ? 0 : -1;

  uint64_t offsets[kSeekIFramesMax];
  uint64_t seconds[kSeekIFramesMax];
  int count = 0;
  uint64_t offset = 0;
  if (fseek(s.file, 0, SEEK_SET) != 0) return -1;
  while (offset < length) {
    media_frame_header_t h{};
    if (!ss_record_read_header(s.file, &h)) {
      PR_ERR("fread failed readLen[%llu] sizeof[%zu] errno[%d]", static_cast<unsigned long long>(length - offset),
             SS_RECORD_HEADER_SIZE, errno);
      return -1;
    }
    if (h.size > kSeekRecordMax) {
      PR_ERR("date too big [%u]", h.size);
      return -1;
    }
    if (h.type == E_VIDEO_I_FRAME) {
      offsets[count] = offset;
      seconds[count] = h.timestamp / 1000;
      if (++count == kSeekIFramesMax) {
        PR_ERR("INum[%d] overflow max[%d]", count, kSeekIFramesMax);
        break;
      }
    }
    if (fseek(s.file, static_cast<long>(h.size), SEEK_CUR) != 0) {
      PR_ERR("fseek failed");
      return -1;
    }
    offset += SS_RECORD_HEADER_SIZE + h.size;
  }
  PR_DEBUG("seek I frame NUM[%d] totolOff = %llu", count, static_cast<unsigned long long>(offset));
  uint64_t position = 0;
  if (count > 0) {
    int at = count - 1;
    if (seconds[0] >= time) {
      at = 0;
    } else {
      for (int i = 0; i + 1 < count; ++i) {
        if (seconds[i + 1] >= time) {
          at = i;
          break;
        }
      }
    }
    position = offsets[at];
    PR_DEBUG("find I time[%llu] time2[%u]", static_cast<unsigned long long>(seconds[at]), time);
  }
  return fseek(s.file, static_cast<long>(position), SEEK_SET) == 0 ? 0 : -1;
}

void __ss_pb_notify_finish(int index, SsPbEventCb cb) {
  if (cb != nullptr) cb(index, 0, 0);
}

// ---- Tasks ----

bool start_thread(pthread_t* out, size_t stack, void* (*fn)(void*), int index, const char* name) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack);
  const int rc = pthread_create(out, &attr, fn, reinterpret_cast<void*>(static_cast<intptr_t>(index)));
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_setname_np(*out, text_printf("%s%d", name, index).c_str());
  return true;
}

// Waits for the slot's download task to end; the caller holds dlControl, so a
// second caller waits for the first one's join.
void join_download(PbSlot& s) {
  if (!s.hasDlTask) return;
  pthread_join(s.dlTask, nullptr);
  s.hasDlTask = false;
}

void __ss_dl_clear(PbSlot& s) {
  PR_DEBUG("__begin");
  Free(s.dlBuf);
  s.dlBuf = nullptr;
  s.dlBufCap = 0;
  s.dlFilePath[0] = '\0';
  s.dlDir[0] = '\0';
  s.dlEventSize = 0;
  s.dlStatus = kDlNone;
}

void __ss_dl_stop(PbSlot& s) {
  std::lock_guard lock(s.dlControl);
  s.dlRunning = 0;
  join_download(s);
  __ss_dl_clear(s);
}

// Sends one slice record by record; false when the client refused a frame.
bool send_slice(int index, PbSlot& s, FILE* file) {
  while (s.dlRunning == 1) {
    if (s.dlStatus == kDlPause) {
      PR_TRACE("index[%d] cur pause", index);
      uni_system_sleep(kDlPauseMs);
      continue;
    }
    media_frame_header_t h{};
    if (!ss_record_read_header(file, &h)) {
      PR_DEBUG("video cfg read failed. maybe reach the end");
      return true;
    }
    if (h.size > s.dlBufCap) {  // sized to the ring buffer's largest frame
      PR_ERR("frame size too big[%u]", h.size);
      return true;
    }
    const size_t got = fread(s.dlBuf, 1, h.size, file);
    if (got != h.size) {
      PR_ERR("video raw read failed len[%u] readLen[%zu]", h.size, got);
      return true;
    }
    if (zubo_ipc_4_app_download_data(index, &h, s.dlBuf) != 0) return false;
    uni_system_sleep(kDlGapMs);
  }
  return true;
}

void* __ss_download_task(void* arg) {
  const int index = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  if (index < 0 || index >= SS_PB_SLOTS) {
    PR_ERR("pb_idx[%d] error,pb task exit", index);
    return nullptr;
  }
  PbSlot& s = s_slots[index];
  PR_DEBUG("__begin");
  PR_DEBUG("max media name[%04u]", s.dlEventSize);
  uint32_t n = 0;
  for (; n < s.dlEventSize && s.dlRunning == 1; ++n) {
    const std::string path = slice_path(s.dlFilePath, s.dlDir, n);
    if (access(path.c_str(), R_OK) != 0) continue;
    std::unique_ptr<FILE, FileClose> file(fopen(path.c_str(), "rb"));
    if (!file) {
      PR_ERR("file access but open failed[%s]", path.c_str());
      continue;
    }
    PR_DEBUG("open new file");
    if (!send_slice(index, s, file.get())) {
      PR_ERR("download data failed, exit task");
      s.dlRunning = 0;
      __ss_dl_clear(s);
      return nullptr;
    }
  }
  PR_DEBUG("i[%u] pMgr->dlEventSize[%u]", n, s.dlEventSize);
  PR_NOTICE("send stop to app");
  zubo_ipc_4_app_download_status(index, kDownloadDone);
  s.dlRunning = 0;
  __ss_dl_clear(s);
  return nullptr;
}

int __ss_dl_start(int index) {
  PbSlot& s = s_slots[index];
  std::lock_guard lock(s.dlControl);
  if (s.dlRunning == 1) {
    PR_ERR("index[%d] download already running", index);
    return -1;
  }
  join_download(s);  // one that ended on its own
  s.dlBufCap = max_frame_size();
  s.dlBuf = static_cast<uint8_t*>(Malloc(static_cast<int>(s.dlBufCap)));
  if (s.dlBuf == nullptr) {
    PR_ERR("malloc failed");
    s.dlBufCap = 0;
    return -1;
  }
  s.dlRunning = 1;
  if (!start_thread(&s.dlTask, kDlStack, __ss_download_task, index, "ss_dl")) {
    PR_ERR("task create failed");
    s.dlRunning = 0;
    Free(s.dlBuf);
    s.dlBuf = nullptr;
    s.dlBufCap = 0;
    return -1;
  }
  s.hasDlTask = true;
  return 0;
}

// Reads the next record into the frame buffer. Returns false when the task
// should go round again (slot idle, record skipped, slice ended).
enum class Read { kFrame, kAgain, kIdle };

Read read_frame(int index, PbSlot& s, media_frame_header_t* h, bool* skipToI, bool* over) {
  std::lock_guard lock(s.mutex);
  if (s.pause != 0) {
    PR_TRACE("PB Pause %d", index);
    return Read::kIdle;
  }
  if (s.file == nullptr) {
    PR_TRACE("PB[%d] Video File NOT OPEN", index);
    return Read::kIdle;
  }
  auto slice_ended = [&] {
    if (__ss_pb_move_to_next_file(index, s.curFileIdx + 1) == 0) return;
    const TransferFragment fragment{s.curEvent.start, s.curEvent.end};
    zubo_ipc_playback_send_fragment_end(index, &fragment);
    s.curDir[0] = '\0';
    __close_pb_files(s);
    s.curPbFileSeek = 0;
  };
  if (!ss_record_read_header(s.file, h)) {
    PR_DEBUG("video cfg read failed. maybe reach the end");
    slice_ended();
    return Read::kAgain;
  }
  PR_TRACE("read video header. type:%u size:%u ts:%llu pts:%llu", h->type, h->size,
           static_cast<unsigned long long>(h->timestamp), static_cast<unsigned long long>(h->pts));
  if (h->size > s.frameBufCap) {  // sized to the ring buffer's largest frame at start
    PR_ERR("pb[%d] frame size too big[%u], max frame size[%u] sendbBuf size[%u], should skip", index, h->size,
           s.frameBufCap, s.frameBufCap);
    if (fseek(s.file, static_cast<long>(h->size), SEEK_CUR) != 0) slice_ended();
    *skipToI = true;
    return Read::kAgain;
  }
  if (*skipToI && h->type != E_VIDEO_I_FRAME) {
    PR_DEBUG("pb[%d] skip_to_I_frame, skip frame type[%u]", index, h->type);
    if (fseek(s.file, static_cast<long>(h->size), SEEK_CUR) != 0) slice_ended();
    return Read::kAgain;
  }
  const size_t got = fread(s.frameBuf, 1, h->size, s.file);
  if (got != h->size) {
    PR_ERR("video raw read failed len[%u] readLen[%zu]", h->size, got);
    slice_ended();
    *skipToI = false;
    return Read::kAgain;
  }
  if (h->timestamp >= static_cast<uint64_t>(s.playEnd) * 1000) {
    PR_NOTICE("play over time1[%llu] time2[%u]", static_cast<unsigned long long>(h->timestamp), s.playEnd);
    s.curDir[0] = '\0';
    __close_pb_files(s);
    *over = true;
  }
  return Read::kFrame;
}

// Frees what the task holds and clears the slot, download part included.
void clear_slot(PbSlot& s) {
  std::lock_guard lock(s.mutex);
  __close_pb_files(s);
  Free(s.frameBuf);
  s.frameBuf = nullptr;
  s.frameBufCap = 0;
  s.eventCb = nullptr;
  s.videoCb = nullptr;
  s.audioCb = nullptr;
  s.codec = 0;
  s.mute = 0;
  s.pause = 0;
  s.curFilePath[0] = '\0';
  s.curDir[0] = '\0';
  s.curFileIdx = 0;
  s.curFileTimeSize = 0;
  s.playEnd = 0;
  s.curPbFileSeek = 0;
  s.taskState = kTaskNone;
  s.started = 0;
}

void* __ss_pb_video_task_cb(void* arg) {
  const int index = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  if (index < 0 || index >= SS_PB_SLOTS) {
    PR_ERR("pb_idx[%d] error,pb task exit", index);
    return nullptr;
  }
  PbSlot& s = s_slots[index];
  PR_NOTICE("pb:%d video task start", index);
  uint64_t prevTs = 0, sendStart = 0, sendEnd = 0;
  bool first = true, skipToI = false;
  uint32_t videoCnt = 0, audioCnt = 0;
  int errors = 0;
  while (s.taskState == kTaskRun) {
    media_frame_header_t h{};
    bool over = false;
    const Read r = read_frame(index, s, &h, &skipToI, &over);
    if (r == Read::kIdle) {
      uni_system_sleep(kIdleMs);
      continue;
    }
    if (r == Read::kAgain) continue;
    if (over) __ss_pb_notify_finish(index, s.eventCb);

    if (first) {
      prevTs = h.timestamp;
      sendStart = sendEnd = uni_system_get_ms();
      first = false;
    }
    const uint32_t pause = ss_pb_pace_ms(h.timestamp, prevTs, sendStart, sendEnd, s_accelerate);
    PR_TRACE("VideoPB %d Sleep:%u cur_ts:%llu last_ts:%llu", index, pause, static_cast<unsigned long long>(h.timestamp),
             static_cast<unsigned long long>(prevTs));
    if (pause > 0) uni_system_sleep(pause);
    sendStart = uni_system_get_ms();
    if (videoCnt % 200 == 0) PR_DEBUG("PB send videoCnt = %u audioCnt = %u", videoCnt, audioCnt);

    MediaFrame frame{h.type, s.frameBuf, h.size, h.pts, h.timestamp};
    if (h.type == E_AUDIO_FRAME) {
      if (s.mute == 0 && s.audioCb != nullptr) {
        s.audioCb(index, &frame);
        ++audioCnt;
      }
      errors = 0;
    } else if (h.type == E_VIDEO_PB_FRAME || h.type == E_VIDEO_I_FRAME) {
      if (s.codec == kH265) frame.type |= kH265Bit;
      if (s.videoCb != nullptr) s.videoCb(index, &frame, h.timestamp);
      ++videoCnt;
      errors = 0;
    } else {
      PR_ERR("not support type = %u", h.type);
      if (++errors >= kErrorsMax) {
        PR_ERR("error num = %d,exit", errors);
        __ss_pb_notify_finish(index, s.eventCb);
        break;
      }
    }
    sendEnd = uni_system_get_ms();
    prevTs = h.timestamp;
    skipToI = false;
  }
  PR_NOTICE("pb:%d video quit while", index);
  __ss_dl_stop(s);
  clear_slot(s);
  return nullptr;
}

}  // namespace

// ---- Pacing ----

uint32_t ss_pb_pace_ms(uint64_t timestamp, uint64_t prevTimestamp, uint64_t sendStart, uint64_t sendEnd,
                       int32_t accelerate) {
  const int64_t pause = (static_cast<int64_t>(timestamp) - static_cast<int64_t>(prevTimestamp)) -
                        (static_cast<int64_t>(sendEnd) - static_cast<int64_t>(sendStart)) - accelerate;
  return pause < 0 || pause > kPaceMaxMs ? 0 : static_cast<uint32_t>(pause);
}

// ---- Queries ----

int zubo_ipc_pb_query_by_month(uint32_t year, uint32_t month, uint32_t* dayMask) {
  if (dayMask == nullptr) {
    PR_ERR("input failed");
    return -2;
  }
  *dayMask = 0;
  char path[SS_PATH_MAX];
  if (g_ss_mgr.rootPath[0] == '\0' ||
      !ss_month_path(path, sizeof path, g_ss_mgr.rootPath, static_cast<int>(year), static_cast<int>(month)))
    return 0;
  PR_DEBUG("query_bymonth:%s", path);
  Dir dir(opendir(path));
  if (!dir) {
    PR_ERR("open dir fail maybe not exist: %s", path);
    return 0;
  }
  uint32_t mask = 0;
  while (const dirent* ent = readdir(dir.get())) {
    if (dot_entry(ent->d_name)) continue;
    uint32_t day = 0;
    if (strlen(ent->d_name) != 2 || !ss_parse_number(ent->d_name, &day)) {
      PR_DEBUG("input fail. %s", ent->d_name);
      continue;
    }
    PR_DEBUG("day2num %s %u", ent->d_name, day);
    if (day >= 1 && day <= 31) {
      PR_DEBUG("find day:%u", day);
      mask |= 1u << day;
    } else {
      PR_DEBUG("find day:%u But Invalid", day);
    }
  }
  *dayMask = mask;
  PR_DEBUG("query_bymonth final:0x%x", mask);
  return 0;
}

int zubo_ipc_pb_query_by_day(int index, uint32_t year, uint32_t month, uint32_t day, ss_query_result_t** result) {
  if (result == nullptr) {
    PR_ERR("input failed");
    return -2;
  }
  if (!valid_index(index)) return -2;
  *result = nullptr;
  auto empty = [&] {
    *result = static_cast<ss_query_result_t*>(Malloc(sizeof(ss_query_result_t)));
    if (*result == nullptr) {
      PR_ERR("Malloc Fail");
      return -3;
    }
    (*result)->count = 0;
    return 0;
  };
  char path[SS_PATH_MAX];
  if (g_ss_mgr.rootPath[0] == '\0' ||
      !ss_day_path(path, sizeof path, g_ss_mgr.rootPath, static_cast<int>(year), static_cast<int>(month),
                   static_cast<int>(day)))
    return empty();
  PR_DEBUG("pbIdx[%d]query_byday:%s", index, path);

  uint32_t total = 0;
  {
    Dir dir(opendir(path));
    if (!dir) {
      const int rc = empty();
      if (rc != 0) return rc;
      remove(path);
      PR_ERR("query_byday open fails.remove it. maybe not exist:%s", path);
      return 0;
    }
    while (const dirent* ent = readdir(dir.get()))
      if (!dot_entry(ent->d_name)) ++total;
  }
  PR_DEBUG("find total cnt:%u", total);
  if (total > g_ss_mgr.maxEventsPerDay) {
    PR_ERR("find total cnt:%u too big [%u]", total, g_ss_mgr.maxEventsPerDay);
    return -1;
  }
  auto* list = static_cast<ss_query_result_t*>(Malloc(static_cast<int>(sizeof(uint32_t) + sizeof(ss_event_t) * total)));
  if (list == nullptr) {
    PR_ERR("find total cnt:%u. Malloc Fail", total);
    return -3;
  }
  memset(list, 0, sizeof(uint32_t) + sizeof(ss_event_t) * total);
  Dir dir(opendir(path));
  if (!dir) {
    PR_ERR("path open failed[%s]", path);
    Free(list);
    return -1;
  }
  uint32_t dayEnd = 0, stored = 0;
  while (stored < total) {
    const dirent* ent = readdir(dir.get());
    if (ent == nullptr) break;
    uint32_t start = 0, duration = 0;
    if (!ss_parse_event_name(ent->d_name, &start, &duration)) continue;
    if (duration == 0) __ss_pb_get_max_file_by_dir(path, ent->d_name, &duration);
    if (duration == 0) continue;
    PR_TRACE("startTime[%u] invTime[%u]", start, duration);
    list->event[stored] = {info_type(path, ent->d_name), start, start + duration};
    if (stored == 0 || start + duration > dayEnd) dayEnd = start + duration;
    ++stored;
  }
  list->count = stored;
  s_dayEnd[index] = dayEnd;
  *result = list;
  PR_DEBUG("Get Success. Final Cnt:%u", stored);
  return 0;
}

int zubo_ipc_pb_query_free_ts_arr(ss_query_result_t* result) {
  if (result == nullptr) {
    PR_ERR("Input Is NULL");
    return -2;
  }
  Free(result);
  return 0;
}

// ---- Playback slots ----

int zubo_ipc_ss_pb_start(int index, SsPbEventCb eventCb, SsPbVideoCb videoCb, SsPbAudioCb audioCb) {
  if (!valid_index(index)) return -2;
  PR_NOTICE("start pb:%d", index);
  PbSlot& s = s_slots[index];
  std::lock_guard control(s.control);
  if (s.started == 1) {
    PR_NOTICE("pb[%d] already start", index);
    std::lock_guard lock(s.mutex);
    s.pause = 0;
    s.playEnd = s_dayEnd[index];
    return 0;
  }
  if (s.hasTask) {  // a task that ended on its own
    pthread_join(s.task, nullptr);
    s.hasTask = false;
  }
  {
    std::lock_guard lock(s.mutex);
    s.eventCb = eventCb;
    s.videoCb = videoCb;
    s.audioCb = audioCb;
    s.frameBufCap = max_frame_size();
    s.frameBuf = static_cast<uint8_t*>(Malloc(static_cast<int>(s.frameBufCap)));
    if (s.frameBuf == nullptr) {
      PR_ERR("malloc failed");
      s.frameBufCap = 0;
      return -1;
    }
    s.playEnd = s_dayEnd[index];
  }
  s.started = 1;
  s.taskState = kTaskRun;
  if (!start_thread(&s.task, kPbStack, __ss_pb_video_task_cb, index, "ss_pb")) {
    PR_ERR("Create PB Video Thread Fail. %d %d", -1, index);
    clear_slot(s);
    return -1;
  }
  s.hasTask = true;
  PR_NOTICE("start pb:%d success", index);
  return 0;
}

int zubo_ipc_ss_pb_seek(int index, const ss_event_t* event, uint32_t time) {
  if (!valid_index(index)) return -2;
  if (event == nullptr) {
    PR_ERR("null input");
    return -2;
  }
  PbSlot& s = s_slots[index];
  if (s.started != 1) {
    PR_ERR("curr pb %d not inited.", index);
    return -2;
  }
  if (time < event->start || time > event->end) {
    PR_ERR("seek pb:%d to %u [%u %u] param error", index, time, event->start, event->end);
    return -1;
  }
  PR_NOTICE("seek pb:%d to %u [%u %u]", index, time, event->start, event->end);
  const uint32_t first = time - event->start > 9 ? time - event->start - 9 : 0;

  std::lock_guard lock(s.mutex);
  if (memcmp(event, &s.curEvent, sizeof *event) != 0) {
    PR_DEBUG("seek to anothere file.");
    __close_pb_files(s);
    char dayPath[SS_PATH_MAX];
    char name[SS_EVENT_NAME_BUF];
    if (!event_day_path(event->start, dayPath) || __ss_pb_search_event_dir(dayPath, event->start, name) != 0) {
      PR_ERR("cant find file time[%u]", event->start);
      return -1;
    }
    memcpy(s.curFilePath, dayPath, sizeof s.curFilePath);
    memcpy(s.curDir, name, sizeof s.curDir);
    PR_DEBUG("pb_idx[%d]p_pb_mgr->curFilePath = %s curDir = %s", index, s.curFilePath, s.curDir);
    set_codec_of(index, s.curFilePath, s.curDir);
    uint32_t start = 0;
    ss_parse_event_name(name, &start, &s.curFileTimeSize);
    PR_DEBUG("pb_idx[%d]get eventtime = %u", index, s.curFileTimeSize);
    if (s.curFileTimeSize > g_ss_mgr.sliceDuration + g_ss_mgr.maxEventDuration) {
      PR_ERR("pb_idx[%d]curFileTimeSize[%u]  error", index, s.curFileTimeSize);
      s.curFileTimeSize = 0;
      return -1;
    }
  }
  if (s.curFileTimeSize == 0) __ss_pb_get_max_file_by_dir(s.curFilePath, s.curDir, &s.curFileTimeSize);
  if (__ss_pb_move_to_next_file(index, first) != 0) {
    PR_ERR("pb_idx[%d]no suit file", index);
    close_slice(s);
    return -1;
  }
  if (__ss_pb_seek_file(s, time) != 0) {
    PR_ERR("__ss_pb_seek_file failed [%d] time[%u]", index, time);
    close_slice(s);
    return -1;
  }
  s.curEvent = *event;
  PR_NOTICE("pb_idx[%d]seek success", index);
  return 0;
}

int zubo_ipc_ss_pb_set_status(int index, int status) {
  if (!valid_index(index)) return -2;
  PbSlot& s = s_slots[index];
  if (s.started != 1) {
    PR_ERR("curr pb %d not inited.", index);
    return -2;
  }
  PR_NOTICE("set status pb:%d %d", index, status);
  std::lock_guard lock(s.mutex);
  switch (status) {
    case 0:
      PR_DEBUG("mute pb:%d %d", index, status);
      s.mute = 1;
      break;
    case 1:
      PR_DEBUG("unmute pb:%d %d", index, status);
      s.mute = 0;
      break;
    case 2:
      PR_DEBUG("pause pb:%d %d", index, status);
      s.pause = 1;
      if (s.file != nullptr) {
        s.curPbFileSeek = static_cast<uint32_t>(ftell(s.file));
        PR_DEBUG("curPbFileSeek[%u]", s.curPbFileSeek);
      }
      close_slice(s);  // the event stays: resume goes on in it
      break;
    case 3:
      PR_DEBUG("resume pb:%d", index);
      s.pause = 0;
      __resume_pb_files(s);
      break;
    default:
      PR_ERR("pb:%d status err %d", index, status);
      break;
  }
  return 0;
}

int zubo_ipc_ss_pb_stop(int index) {
  if (!valid_index(index)) return -2;
  PR_NOTICE("stop pb:%d", index);
  PbSlot& s = s_slots[index];
  std::lock_guard control(s.control);
  s.started = 0;
  if (s.hasTask) {
    PR_NOTICE("curr video thread not null. delete pb:%d", index);
    s.taskState = kTaskStop;
    pthread_join(s.task, nullptr);
    s.hasTask = false;
    PR_NOTICE("video task stop over");
  }
  PR_NOTICE("stop pb:%d", index);
  return 0;
}

int zubo_ipc_ss_pb_stop_all() {
  PR_NOTICE("stop all pb videos");
  for (int i = 0; i < SS_PB_SLOTS; ++i) zubo_ipc_ss_pb_stop(i);
  return 0;
}

int zubo_ipc_ss_pb_accelerate_send_frame(int32_t ms) {
  if (ms < -10 || ms > 50) {
    PR_ERR("time_ms should in [-10,50]");
    return -1;
  }
  PR_NOTICE("set pb frame accelerate time_ms %d -> %d", s_accelerate.load(), ms);
  s_accelerate = ms;
  return 0;
}

// ---- Download ----

int zubo_ipc_ss_donwload_pre(int index, const ss_event_t* event) {
  if (!valid_index(index)) return -2;
  if (event == nullptr) {
    PR_ERR("input error");
    return -1;
  }
  PbSlot& s = s_slots[index];
  if (s.dlStatus != kDlNone) {
    PR_ERR("curr pb %d already start[%u].", index, s.dlStatus.load());
    return -2;
  }
  char dayPath[SS_PATH_MAX];
  char name[SS_EVENT_NAME_BUF];
  if (!event_day_path(event->start, dayPath) || __ss_pb_search_event_dir(dayPath, event->start, name) != 0) {
    PR_ERR("cant find file time[%u]", event->start);
    return -1;
  }
  PR_DEBUG("pb_idx[%d]get fileName[%s]", index, name);
  uint32_t start = 0, last = 0;
  ss_parse_event_name(name, &start, &last);
  if (last == 0) {
    __ss_pb_get_max_file_by_dir(dayPath, name, &last);
    PR_DEBUG("get max size = %u", last);
  }
  memcpy(s.dlFilePath, dayPath, sizeof s.dlFilePath);
  memcpy(s.dlDir, name, sizeof s.dlDir);
  // Slice numbers run up to the duration (or the largest number of an event
  // that was never closed), that one included.
  s.dlEventSize = last + 1;
  PR_DEBUG("dlEventSize [%u]", s.dlEventSize);
  return 0;
}

int zubo_ipc_ss_download_set_status(int index, int status) {
  if (!valid_index(index)) return -2;
  PbSlot& s = s_slots[index];
  if (s.started != 1) {
    PR_ERR("pb index[%d] not init", index);
    return -2;
  }
  if (static_cast<uint32_t>(status) == s.dlStatus) {
    PR_ERR("stat already set [%d]", status);
    return -1;
  }
  PR_NOTICE("index[%d] recv cmd[%d]", index, status);
  switch (status) {
    case kDlStart: {
      const int rc = __ss_dl_start(index);
      if (rc == 0) s.dlStatus = kDlStart;
      return rc;
    }
    case kDlStop:
    case kDlPause:
      s.dlStatus = static_cast<uint32_t>(status);
      return 0;
    case kDlResume:
      if (s.dlStatus.exchange(kDlResume) == kDlPause) return 0;
      PR_ERR("index [%d] cur not in pause", index);
      return -1;
    case kDlCancel:
      s.dlStatus = kDlCancel;
      __ss_dl_stop(s);
      return 0;
    default:
      PR_ERR("not support stat[%d]", status);
      return -1;
  }
}

// ---- The card monitor's guard ----

bool __ss_pb_event_in_use(const char* dayPath, const char* eventName) {
  for (PbSlot& s : s_slots) {
    std::lock_guard lock(s.mutex);
    if (s.started == 1 && s.file != nullptr && strcmp(s.curDir, eventName) == 0 && strcmp(s.curFilePath, dayPath) == 0)
      return true;
  }
  return false;
}
