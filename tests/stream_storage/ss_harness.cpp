#include "tests/stream_storage/ss_harness.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "tests/support/wait.h"
#include "zubo_adapter/mem_pool.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/log_serv.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"
#include "zubo_ipc_sdk/stream_storage/ss_internal.h"

namespace ss_test {
namespace {

// Guards every g_ variable below; card() holds atomics and is read without it.
std::mutex g_mutex;
std::string g_mount;
std::vector<DpReport> g_dp;
std::vector<int> g_capacity;
std::vector<std::string> g_seq;
int g_passes = 0;
int g_remounts = 0;

// Copies the rendered sequence text, then frees the message's buffer, so nothing may keep a
// pointer into it.
void on_seq(MsgData* msg) {
  std::lock_guard lock(g_mutex);
  g_seq.emplace_back(static_cast<const char*>(msg->data));
  Free(msg->data);
}

}  // namespace

CardState& card() {
  // One instance for the whole process, created on first use.
  static CardState state;
  return state;
}

void set_mount_path(const std::string& path) {
  std::lock_guard lock(g_mutex);
  g_mount = path;
}

std::vector<DpReport> dp_reports() {
  std::lock_guard lock(g_mutex);
  return g_dp;
}

int passes() {
  std::lock_guard lock(g_mutex);
  return g_passes;
}

std::vector<int> capacity_passes() {
  std::lock_guard lock(g_mutex);
  return g_capacity;
}

int remounts() {
  std::lock_guard lock(g_mutex);
  return g_remounts;
}

std::vector<std::string> seq_lines() {
  std::lock_guard lock(g_mutex);
  return g_seq;
}

// Takes the text between the first '[' and the last ']', splits it on '|', trims spaces, skips
// blank items and parses the id before ':' with stoi; an item without ':' gets an empty value. For
// example "stream_stg | x | [22:a | 26:1700000000]" gives {22, "a"} and {26, "1700000000"}. A line
// without brackets gives nothing.
std::vector<std::pair<int, std::string>> seq_entries(const std::string& line) {
  std::vector<std::pair<int, std::string>> out;
  const size_t open = line.find('[');
  const size_t close = line.rfind(']');
  if (open == std::string::npos || close == std::string::npos || close < open) return out;
  std::stringstream items(line.substr(open + 1, close - open - 1));
  std::string item;
  while (std::getline(items, item, '|')) {
    const size_t b = item.find_first_not_of(' ');
    const size_t e = item.find_last_not_of(' ');
    if (b == std::string::npos) continue;
    item = item.substr(b, e - b + 1);
    const size_t colon = item.find(':');
    out.emplace_back(std::stoi(item.substr(0, colon)), colon == std::string::npos ? "" : item.substr(colon + 1));
  }
  return out;
}

// Only each line's last entry is compared, so a matching entry earlier in a line does not count.
bool seq_ended_with(int id, const std::string& value) {
  for (const std::string& line : seq_lines()) {
    const auto entries = seq_entries(line);
    if (!entries.empty() && entries.back() == std::make_pair(id, value)) return true;
  }
  return false;
}

IpcMediaInfo media_info(int gop) {
  IpcMediaInfo m{};
  m.channel_enable[E_CHANNEL_VIDEO] = 1;
  m.video_fps[E_CHANNEL_VIDEO] = 25;
  m.video_gop[E_CHANNEL_VIDEO] = gop;
  m.video_bitrate[E_CHANNEL_VIDEO] = 1024;
  m.video_width[E_CHANNEL_VIDEO] = 160;
  m.video_height[E_CHANNEL_VIDEO] = 120;
  m.video_freq[E_CHANNEL_VIDEO] = 90000;
  m.video_codec[E_CHANNEL_VIDEO] = MEDIA_CODEC_VIDEO_H264;
  m.channel_enable[E_CHANNEL_AUDIO] = 1;
  m.audio_codec[E_CHANNEL_AUDIO] = MEDIA_CODEC_AUDIO_PCM;
  m.audio_fps[E_CHANNEL_AUDIO] = 25;
  m.audio_sample[E_CHANNEL_AUDIO] = 8000;
  m.audio_databits[E_CHANNEL_AUDIO] = 16;
  m.audio_channel[E_CHANNEL_AUDIO] = 0;
  return m;
}

void StorageFixture::SetUp() {
  // The process id in the name keeps concurrent test processes apart; remove_all clears what an
  // earlier run with the same id left.
  card_dir = (std::filesystem::temp_directory_path() / ("ss-card-" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(card_dir);
  std::filesystem::create_directories(card_dir);
  root = card_dir + "/DCIM";
  set_mount_path(card_dir);
  // Set before the storage starts, because the ring buffer refuses frames far from the SDK clock.
  set_clock(kBaseTime);
  // The online log service runs idle; its handler of ended sequences is replaced
  // by the harness's, which keeps them.
  ASSERT_EQ(cmmod_init(), 0);
  ASSERT_EQ(log_serv_init(nullptr, card_dir.c_str()), 0);
  ASSERT_EQ(cmmod_reg_msgcb(log_serv_get_log_seq_msgid(), on_seq), 0);
}

void StorageFixture::TearDown() {
  // The storage is stopped before its folder is deleted, so it no longer writes into it.
  zubo_ipc_ss_uninit();
  std::filesystem::remove_all(card_dir);
}

void StorageFixture::set_clock(uint32_t posix) { uni_time_set_posix(posix, TIME_SRC_CLOUD); }

void StorageFixture::start_storage(const IpcMediaInfo& media, uint32_t maxEventsPerDay) {
  // The ring buffer channels are set up once per process; TearDown leaves them as they are, and
  // the inited flag skips a second setup.
  if (g_ringBufferChannels[E_CHANNEL_VIDEO].inited == 0) {
    ASSERT_EQ(zubo_ipc_ring_buffer_init(E_CHANNEL_VIDEO, 1024, 25, 10, nullptr), 0);
    ASSERT_EQ(zubo_ipc_ring_buffer_init(E_CHANNEL_AUDIO, 128, 25, 10, nullptr), 0);
  }
  ASSERT_EQ(zubo_ipc_ss_init(card_dir.c_str(), &media, maxEventsPerDay), 0);
  // zubo_ipc_ss_init returns before the storage is ready, so this polls its init state.
  ASSERT_TRUE(zubo_test::wait_for([] { return g_ss_mgr.initState.load() == SS_INIT_READY; }));
}

bool StorageFixture::wait_status(uint32_t status, int ms) {
  return zubo_test::wait_for([status] { return g_ss_mgr.status.load() == status; }, ms);
}

}  // namespace ss_test

// ---- Stand-ins of the application's SD hooks ----

int IPC_APP_get_sd_card_status() {
  // Each call is one monitor pass.
  std::lock_guard lock(ss_test::g_mutex);
  ++ss_test::g_passes;
  return ss_test::card().status.load();
}

const char* IPC_APP_get_sd_mount_path() {
  std::lock_guard lock(ss_test::g_mutex);
  return ss_test::g_mount.c_str();
}

void IPC_APP_get_sd_capacity(uint32_t* total, uint32_t* used, uint32_t* free) {
  std::lock_guard lock(ss_test::g_mutex);
  // Records which pass this capacity query came in.
  ss_test::g_capacity.push_back(ss_test::g_passes);
  *free = ss_test::card().freeKb.load();
  *total = 1u << 31;
  *used = *total - *free;
}

int IPC_APP_get_sd_storage_mode() { return ss_test::card().storageMode.load(); }

void remount_sd_card() {
  std::lock_guard lock(ss_test::g_mutex);
  ++ss_test::g_remounts;
}

// ---- Stand-ins of the camera calls ----

int zubo_ipc_dp_report(const char*, uint8_t dpId, DpPropType type, void* value, uint32_t) {
  // Only a value report of DP 110 is recorded, read as an int; anything else returns -1.
  if (dpId != 110 || type != PROP_VALUE || value == nullptr) return -1;
  std::lock_guard lock(ss_test::g_mutex);
  ss_test::g_dp.push_back({*static_cast<int*>(value), ss_test::g_passes});
  return 0;
}

int zubo_ipc_get_local_time(uint32_t time, zubo_ipc_tm_t* tm) {
  // A null output is refused before any conversion.
  if (tm == nullptr) return -2;
  UniTm local{};
  const int rc = uni_time_get_local_tm(time, &local);
  // The API's calendar: month 1..12 and the full year.
  *tm = {local.tm_sec, local.tm_min, local.tm_hour, local.tm_mday, local.tm_mon + 1, local.tm_year + 1900, local.tm_wday};
  // The conversion's result is returned even after tm has been filled.
  return rc;
}

