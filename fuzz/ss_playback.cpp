// SD playback's readers of card files: an event's ".info" (first part of the
// input) and its first slice (second part) as a damaged card would hold them,
// listed by the day query and scanned by a seek. A listed event keeps its name's
// span; a seek only succeeds or refuses.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "zubo_ipc_sdk/stream_storage/ss_internal.h"
#include "zubo_ipc_sdk/stream_storage/ss_playback.h"

namespace {

constexpr uint32_t kStart = 1700000000;  // 2023-11-14 UTC
constexpr uint32_t kDuration = 30;

void on_event(int, int, int) {}
void on_video(int, MediaFrame*, uint64_t) {}
void on_audio(int, MediaFrame*) {}

// The card below the private board root; one slot started and held paused, so
// that only seeks read the slice.
const std::string& event_dir() {
  static const std::string dir = [] {
    const std::string root = fuzz::board_root() + "/ss_card/DCIM";
    memcpy(g_ss_mgr.rootPath, root.c_str(), root.size() + 1);
    g_ss_mgr.maxEventsPerDay = 10;
    g_ss_mgr.sliceDuration = 10;
    g_ss_mgr.maxEventDuration = 600;
    char name[SS_EVENT_NAME_BUF];
    ss_event_name(name, kStart, kDuration);
    const std::string d = root + "/2023/11/14/" + name;
    std::filesystem::create_directories(d);
    zubo_ipc_ss_pb_start(0, on_event, on_video, on_audio);
    zubo_ipc_ss_pb_set_status(0, 2);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = event_dir();
  const std::vector<std::string> parts = fuzz::split_parts(data, size, 2);
  std::ofstream(dir + "/.info", std::ios::binary | std::ios::trunc) << parts[0];
  std::ofstream(dir + "/0000.media", std::ios::binary | std::ios::trunc) << parts[1];

  ss_query_result_t* day = nullptr;
  fuzz::check(zubo_ipc_pb_query_by_day(0, 2023, 11, 14, &day) == 0, "day query failed");
  fuzz::check(day != nullptr && day->count == 1, "the event is not listed once");
  const ss_event_t ev = day->event[0];
  fuzz::check(ev.start == kStart && ev.end == kStart + kDuration, "listed span differs from the name");
  zubo_ipc_pb_query_free_ts_arr(day);

  const uint32_t at = kStart + (size > 0 ? data[0] % (kDuration + 1) : 0);
  const int rc = zubo_ipc_ss_pb_seek(0, &ev, at);
  fuzz::check(rc == 0 || rc == -1, "seek neither played nor refused");
  return 0;
}
