// The stream storage's card monitor: card test, data point 110, readiness and
// write mode by the card state, and the oldest-first deletion walk that keeps
// free space above 100 MB.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "zubo_adapter/uni_log.h"
#include "zubo_base/uni_time.h"
#include "zubo_ipc_sdk/stream_storage/ss_internal.h"

namespace {

constexpr int kDpSdStatus = 110;
constexpr int kCardMounted = 1;
constexpr int kCardAbnormal = 2;
constexpr int kCardFull = 3;
constexpr int kCardNone = 5;
constexpr uint32_t kTestUntested = 255;
constexpr uint32_t kFailedTestReuseSecs = 9;
// Compared with the free value of IPC_APP_get_sd_capacity: below the first the card is reported
// abnormal, below the second the oldest event is deleted.
constexpr uint32_t kLowFreeKb = 20480;
constexpr uint32_t kCleanFreeKb = 102400;
constexpr uint32_t kSpaceCheckEvery = 10;
constexpr uint32_t kRemovalFailuresMax = 10;
constexpr uint32_t kParentFailuresMax = 4;
constexpr int kLevels = 4;  // year, month, day, event
constexpr int kDeleteTries = 10;

// Card test: 255 untested, 1 passed, 2 failed, 3 card full.
uint32_t s_test_result = kTestUntested;
std::atomic<uint32_t> s_monitor_period_ms{1000};
uint32_t s_test_time = 0;
// Set at start and while no card is present, so the next mounted card is tested at once.
uint32_t s_card_absent = 1;

// Deletion bookkeeping per level of the tree.
struct Level {
  uint32_t skip;    // entries numbered at or below it are passed over
  uint32_t chosen;  // entry chosen last
  uint32_t fails;   // failed removals below it
};
// Kept for the process: a skip is cleared only by __remove_dir_exception, so a passed-over entry
// stays passed over.
Level s_levels[kLevels];

struct DirClose {
  void operator()(DIR* d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirClose>;

void report_dp(int value) {
  int v = value;
  zubo_ipc_dp_report(nullptr, kDpSdStatus, PROP_VALUE, &v, 1);
}

uint32_t free_kb() {
  uint32_t total = 0, used = 0, free = 0;
  IPC_APP_get_sd_capacity(&total, &used, &free);
  return free;
}

bool exists(const char* path) {
  struct stat st{};
  return stat(path, &st) == 0;
}

// Creates and removes a directory at testPath after clearing a leftover one; a failed mkdir means
// full (3) only when free space is below kLowFreeKb. Result and time are kept for
// mounted_card_status.
uint32_t __ss_make_test_dirs(const char* testPath, uint32_t now) {
  uint32_t result;
  if (exists(testPath) && remove(testPath) != 0) {
    result = kCardAbnormal;
  } else if (mkdir(testPath, 0755) == 0) {
    result = rmdir(testPath) == 0 ? kCardMounted : kCardAbnormal;
  } else if (free_kb() >= kLowFreeKb) {
    PR_ERR("mkdir test fail. test_path = %s, errno %d\n", testPath, errno);
    result = kCardAbnormal;
  } else {
    PR_ERR("sdcard is full ,mkidr test fail\n");
    result = kCardFull;
  }
  s_test_result = result;
  s_test_time = now;
  return result;
}

// The status to report for a mounted card.
uint32_t mounted_card_status(const char* testPath, uint32_t now) {
  // A pass holds until the card goes absent, and a full result is retested each pass. Example: a
  // test fails at 100; passes at 101 to 109 report 2 untested, and 110 tests again.
  if (s_card_absent == 1) {
    s_card_absent = 0;
    return __ss_make_test_dirs(testPath, now);
  }
  if (s_test_result == kCardMounted) return kCardMounted;
  if (s_test_result == kCardAbnormal && now - s_test_time <= kFailedTestReuseSecs) return kCardAbnormal;
  return __ss_make_test_dirs(testPath, now);
}

// ---- Deletion walk ----

// The value of a name at a level of the tree; false for names the walk leaves alone.
bool entry_value(int level, const char* name, uint32_t* value) {
  uint32_t duration = 0;
  return level == kLevels - 1 ? ss_parse_event_name(name, value, &duration) : ss_parse_number(name, value);
}

// The oldest entry of dir at level (name into out); the number of candidates.
int __ss_find_oldest_entry(DIR* dir, const std::string& path, int level, std::string* out) {
  int count = 0;
  uint32_t best = 0;
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    uint32_t value = 0;
    // Unparsed names and values at or below this level's skip are passed over; with skip at 0 a
    // value of 0 is never chosen.
    if (!entry_value(level, e->d_name, &value) || value <= s_levels[level].skip) continue;
    struct stat st{};
    // lstat leaves out links and anything that is neither a directory nor a regular file.
    if (lstat((path + "/" + e->d_name).c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) continue;
    if (count == 0 || value < best) {
      best = value;
      *out = e->d_name;
    }
    ++count;
  }
  // A new oldest entry starts a new subtree, clearing its failure count and every deeper chosen
  // entry and count; the same entry chosen again keeps its count.
  if (count > 0 && best != s_levels[level].chosen) {
    s_levels[level].chosen = best;
    s_levels[level].fails = 0;
    for (int l = level + 1; l < kLevels; ++l) s_levels[l].chosen = s_levels[l].fails = 0;
  }
  return count;
}

// Passes over entries numbered at or below value at level and charges the failure to the parent;
// the parent's fifth failure passes over the parent itself and clears this level's skip for the
// next parent. Example: the fifth failed event under day 12 sets the day skip to 12.
void __remove_dir_exception(int level, uint32_t value) {
  s_levels[level].skip = value;
  for (int l = level + 1; l < kLevels; ++l) s_levels[l].skip = 0;
  if (level == 0) return;
  Level& parent = s_levels[level - 1];
  if (++parent.fails > kParentFailuresMax) {
    parent.skip = parent.chosen;
    s_levels[level].skip = 0;
    PR_ERR("Can't remove! Skip dir happend!! deep-name : %d-%d\n", level - 1, parent.chosen);
  }
}

int __ss_delete_file(const char* path) {
  PR_TRACE("delete file %s", path);
  for (int i = 0; i < kDeleteTries; ++i) {
    // A path that does not exist never succeeds here, so it also ends in -1 after ten tries 100 µs
    // apart.
    if (exists(path) && remove(path) == 0) return 0;
    usleep(100);
  }
  return -1;
}

int __ss_delete_dir(const std::string& path, uint32_t value) {
  PR_NOTICE("remove dir %s", path.c_str());
  bool failed = false;
  {
    Dir dir(opendir(path.c_str()));
    if (!dir) {
      PR_ERR("open %s error = %s\n", path.c_str(), strerror(errno));
      __remove_dir_exception(kLevels - 1, value);
      return SS_DELETE_FAILED;
    }
    while (dirent* e = readdir(dir.get())) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      // A failing entry is noted and the rest are still removed; remove() also takes an empty
      // subdirectory.
      if (__ss_delete_file((path + "/" + e->d_name).c_str()) != 0) failed = true;
    }
  }
  // Any failure passes over this event by its start time, so the next walk takes the next one.
  if (failed || __ss_delete_file(path.c_str()) != 0) {
    __remove_dir_exception(kLevels - 1, value);
    return SS_DELETE_FAILED;
  }
  return SS_DELETE_EVENT;
}

// Removes an empty directory at level (result code on success).
int remove_empty(const std::string& path, int level, int removed) {
  PR_NOTICE("remove empty dir %s", path.c_str());
  if (rmdir(path.c_str()) == 0) return removed;
  PR_ERR("remove empty dir %s failed!\n", path.c_str());
  // level is that of this directory within its parent, so its own chosen value is passed over.
  __remove_dir_exception(level, s_levels[level].chosen);
  return SS_DELETE_FAILED;
}

}  // namespace

int zubo_ipc_ss_delete_oldest_event() {
  ss_mgr_t& m = g_ss_mgr;
  if (m.initState.load() != SS_INIT_READY) {
    PR_ERR("storage not inited");
    return SS_DELETE_REFUSED;
  }
  if (!__ss_check_path_writeable(m.rootPath)) {
    PR_ERR("path not writable");
    return SS_DELETE_REFUSED;
  }
  static const char* const kOpenLog[kLevels] = {"open root dir:%s", "open year sub:%s", "open month sub:%s",
                                                "open day sub:%s"};
  static const int kEmptyResult[kLevels] = {SS_DELETE_NOTHING, SS_DELETE_EMPTY_YEAR, SS_DELETE_EMPTY_MONTH,
                                            SS_DELETE_EMPTY_DAY};
  std::string path = m.rootPath;
  std::string parent;
  std::string name;
  // Descends root, year, month and day, taking the oldest candidate each time; parent ends as the
  // day directory and name as the event's.
  for (int level = 0; level < kLevels; ++level) {
    PR_DEBUG(kOpenLog[level], path.c_str());
    Dir dir(opendir(path.c_str()));
    if (!dir) return SS_DELETE_REFUSED;
    // Without candidates the root means nothing to delete; deeper, this directory is removed and
    // the result names its level, e.g. a day without events gives SS_DELETE_EMPTY_DAY.
    if (__ss_find_oldest_entry(dir.get(), path, level, &name) == 0) {
      if (level == 0) return SS_DELETE_NOTHING;
      return remove_empty(path, level - 1, kEmptyResult[level]);
    }
    parent = path;
    path += "/" + name;
  }
  const uint32_t start = s_levels[kLevels - 1].chosen;
  const uint32_t now = uni_time_get_posix();
  // The event may still be recording when now is within maxEventDuration after its start. Example:
  // start 1000, maximum 600: now 1300 is refused, 900 or 1601 go on; 64 bits keep the sum from
  // wrapping.
  if (now >= start && static_cast<uint64_t>(now) <= static_cast<uint64_t>(start) + m.maxEventDuration.load()) {
    PR_ERR("current time %d, delete %s dir, should NOT happend", now, path.c_str());
    return SS_DELETE_REFUSED;
  }
  // Refusals set no skip, so the next walk comes back to this same event.
  if (__ss_pb_event_in_use(parent.c_str(), name.c_str())) {
    PR_ERR("dir %s is opened for pb, can NOT be deleted now", path.c_str());
    return SS_DELETE_REFUSED;
  }
  return __ss_delete_dir(path, start);
}

int zubo_ipc_ss_delete_all_files() {
  if (g_ss_mgr.initState.load() != SS_INIT_READY) {
    PR_ERR("stream storage not inited");
    return -1;
  }
  const int mode = zubo_ipc_ss_get_write_mode();
  // Writing stops and is given 500 ms before deleting; the saved mode is restored afterwards.
  zubo_ipc_ss_set_write_mode(SS_WRITE_MODE_NONE);
  uni_system_sleep(500);
  for (;;) {
    const int rc = zubo_ipc_ss_delete_oldest_event();
    // Failed and empty-directory results go on, as each moves the walk along; the first refusal,
    // such as an event still inside its recording window, ends the loop.
    if (rc == SS_DELETE_NOTHING || rc == SS_DELETE_REFUSED) break;
  }
  uni_system_sleep(500);
  zubo_ipc_ss_set_write_mode(mode);
  return 0;
}

void __ss_set_monitor_period_ms_for_test(uint32_t ms) { s_monitor_period_ms.store(ms); }

namespace {

// The pause between two passes, cut short when the storage is shut down so that
// its uninit need not wait out a whole second.
void pause_between_passes(const ss_mgr_t& m) {
  constexpr uint32_t kStepMs = 20;
  const uint32_t period = s_monitor_period_ms.load();
  // Example: a 1000 ms period is 50 steps of 20 ms; 30 ms is 20 then 10.
  for (uint32_t slept = 0; slept < period && m.initState.load() != SS_INIT_NONE; slept += kStepMs) {
    uni_system_sleep(std::min(kStepMs, period - slept));
  }
}

}  // namespace

void __thread_disk_monitor(void*) {
  ss_mgr_t& m = g_ss_mgr;
  PR_NOTICE("SD task begin___");
  uint32_t last = 0;
  bool ready = false;
  uint32_t pass = 0;
  bool low_space = false;
  uint32_t removal_failures = 0;
  while (m.initState.load() != SS_INIT_NONE) {
    const int card = IPC_APP_get_sd_card_status();
    const uint32_t now = uni_time_get_posix();
    const char* mount = IPC_APP_get_sd_mount_path();
    const std::string mount_path = mount != nullptr ? mount : "";
    const std::string test_path = mount_path + "/.zubo_sd_test";
    uint32_t status = static_cast<uint32_t>(card);
    if (card == kCardNone) {
      s_card_absent = 1;
    } else if (card == kCardMounted) {
      status = mounted_card_status(test_path.c_str(), now);
    }
    PR_TRACE("sd card status %d", status);
    if (status != last) {
      PR_NOTICE("report sd status %d -> %d\n", last, status);
      ss_log_int(2, static_cast<int32_t>(status));
      last = status;
      report_dp(static_cast<int>(status));
      if (status == kCardMounted) {
        // ready belongs to this thread; a failed init is retried only when the status next changes
        // to mounted.
        if (!ready) {
          const int rc = __zubo_ipc_ss_init_real(m.basePath, &m.media, m.maxEventsPerDay);
          ready = rc == 0;
          ss_log_end_int(4, rc);
        }
        const int mode = IPC_APP_get_sd_storage_mode();
        if (mode == SS_WRITE_MODE_EVENT || mode == SS_WRITE_MODE_ALL) {
          const std::string dcim = mount_path + "/DCIM";
          if (!exists(dcim.c_str())) mkdir(dcim.c_str(), 0755);
          zubo_ipc_ss_set_write_mode(mode);
        }
      } else {
        zubo_ipc_ss_set_write_mode(SS_WRITE_MODE_NONE);
        ss_log_text(3, "mode_none");
      }
    }
    if (last == kCardMounted || last == kCardFull) {
      const int mode = IPC_APP_get_sd_storage_mode();
      if (__ss_get_stream_storage_status() == SS_STATUS_PATH_ERR && mode == SS_WRITE_MODE_ALL)
        zubo_ipc_ss_set_write_mode(SS_WRITE_MODE_ALL);
      bool deleted = false;
      if (pass % kSpaceCheckEvery == 0) {
        const uint32_t free = free_kb();
        bool remove = false;
        // Example: a first check at 15000 reports abnormal and deletes nothing; the next, still
        // 15000, deletes; at 50000 it reports normal again if it had reported low, and deletes;
        // above 102400 it does neither. last stays 1 through these reports.
        if (free < kLowFreeKb && !low_space) {
          PR_ERR("sd card free %u KB <= %u KB, report abnormal state.", free, kLowFreeKb);
          low_space = true;
          report_dp(kCardAbnormal);
        } else if (free <= kLowFreeKb) {
          remove = true;
        } else {
          if (low_space) {
            PR_NOTICE("sd card return back to normal capacity state.");
            low_space = false;
            report_dp(kCardMounted);
          }
          remove = free < kCleanFreeKb;
        }
        if (remove) {
          const int rc = zubo_ipc_ss_delete_oldest_event();
          if (rc == SS_DELETE_EVENT) {
            deleted = true;
          } else if (rc == SS_DELETE_FAILED) {
            ss_log_text(50, "fs_err");
            remount_sd_card();
            if (mode == SS_WRITE_MODE_ALL) __ss_set_stream_storage_status(SS_REQUEST_START);
            // Counted over the thread's life, not in a row: every eleventh failure reports
            // abnormal.
            if (++removal_failures > kRemovalFailuresMax) {
              report_dp(kCardAbnormal);
              removal_failures = 0;
            }
          }
        }
      }
      // A deleted event makes the next pass check again; anything else waits out the ten passes.
      pass = deleted ? 0 : pass + 1;
    }
    // I/O errors seen since the last pass skip the pause, so the card is looked at again at once.
    if (g_ss_io_errors.load() != 0) {
      g_ss_io_errors.store(0);
      continue;
    }
    pause_between_passes(m);
  }
  PR_NOTICE("SD task end___");
  m.monitorRunning.store(false);
  DeleteThrdHandle(m.monitorThread);
}
