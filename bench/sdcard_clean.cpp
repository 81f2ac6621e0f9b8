// Making room on the simulated card: one call of FreeSize over 300 day folders
// whose oldest holds 1440 recordings, deleting one batch of 30 (the card's
// statfs walks the card each time, which the figure includes).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/board_root.h"
#include "platform/sim.h"
#include "platform/system.h"
#include "src/Media/sd_card.h"

namespace {

constexpr int kFolders = 300;
constexpr int kFiles = 1440;
constexpr uint64_t kFileBytes = 1 << 20;
int g_runs = 0;  // each run gets a board of its own

std::string record_name(int i) {
  int s = i * 60, e = s + 59;
  char name[32];
  std::snprintf(name, sizeof name, "%02d%02d%02d_%02d%02d%02d.mp4", s / 3600, s / 60 % 60, s % 60, e / 3600,
                e / 60 % 60, e % 60);
  return name;
}

void make_file(const std::string& host) {
  std::ofstream(host, std::ios::binary).close();
  std::filesystem::resize_file(host, kFileBytes);
}

std::string day_dir(const std::string& card, int day) {
  char name[16];
  std::snprintf(name, sizeof name, "2023%02d%02d", 1 + day / 28, 1 + day % 28);
  return card + "/DVR/" + name;
}

void BM_FreeSizeOneBatch(benchmark::State& state) {
  std::string root = (std::filesystem::exists("/dev/shm") ? std::string("/dev/shm") : std::string("/tmp")) +
                     "/bench-sdclean-" + std::to_string(getpid()) + "-" + std::to_string(++g_runs);
  plat_set_board_root(root);
  std::filesystem::create_directories(root + "/mnt/sdcard");
  sim_set_card_present(true);
  if (InitSDCard() != SD_STATUS_MOUNTED) {
    state.SkipWithError("card not mounted");
    return;
  }
  std::string card = root + "/mnt/sdcard";
  for (int d = 0; d < kFolders; ++d) std::filesystem::create_directories(day_dir(card, d));
  for (int i = 0; i < kFiles; ++i) make_file(day_dir(card, 0) + "/" + record_name(i));
  // 20 files short of the limit: one batch of 30 makes room.
  struct statfs st{};
  plat_statfs("/mnt/sdcard", &st);
  uint64_t used = (st.f_blocks - st.f_bfree) * st.f_frsize;
  sim_set_card_size(used + SD_RECORD_MIN_FREE_KB * 1024 - 20 * kFileBytes);
  // The cleaner logs every file: its lines go to /dev/null while it runs.
  std::fflush(stdout);
  int out = ::dup(1), null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  for (auto _ : state) {
    if (FreeSize(0) != 0) {
      state.SkipWithError("FreeSize failed");
      break;
    }
    state.PauseTiming();
    for (int i = 0; i < 30; ++i) make_file(day_dir(card, 0) + "/" + record_name(i));
    state.ResumeTiming();
  }
  std::fflush(stdout);
  ::dup2(out, 1);
  ::close(out);
  ::close(null);
  std::filesystem::remove_all(root);
  state.SetLabel("300 folders, 1440 files, 30 deleted; reference <= 100 ms (one card-watch cycle)");
}
BENCHMARK(BM_FreeSizeOneBatch)->Unit(benchmark::kMillisecond);

}  // namespace
