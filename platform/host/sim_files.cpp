/*
 * Provides the file and clock helpers that the host platform modules share. sim_prepare_board lays
 * out the board root's default directories and pseudo files the first time a root is used. It
 * writes ".board/ready" last so that later processes skip the work, and it remembers the root in
 * memory so that later calls in the same process return at once. sim_state_path calls it first, so
 * any module that reaches state through that path gets a prepared board. Writes go to a temporary
 * file named per process and thread, which is then renamed over the target.
 */
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/board_root.h"
#include "platform/host/sim_internal.h"

namespace fs = std::filesystem;

namespace {

std::mutex g_prepare_mutex;
std::string g_prepared_root;

void create_if_missing(const fs::path& file, std::string_view text) {
  // An existing file is never overwritten, so board state from earlier runs survives preparation.
  if (fs::exists(file)) return;
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream(file) << text;
}

}  // namespace

uint64_t sim_now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole milliseconds, truncated: 2 s plus 999999999 ns gives 2999.
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

void sim_prepare_board() {
  std::string root = plat_board_root();
  std::lock_guard lock(g_prepare_mutex);
  // The check is per root, so a different plat_board_root prepares the new root on its first use.
  if (root == g_prepared_root) return;
  fs::path board = fs::path(root) / ".board";
  // The ready marker is created last, so an interrupted preparation runs again next time.
  if (!fs::exists(board / "ready")) {
    std::error_code ec;
    fs::create_directories(board / "sdcard", ec);
    for (const char* dir : {"etc", "tmp", "mnt", "customer", "DeviceInfo"})
      fs::create_directories(fs::path(root) / dir, ec);
    create_if_missing(fs::path(root) / "dev/mmcblk0", "");
    create_if_missing(fs::path(root) / "dev/mmcblk0p1", "");
    create_if_missing(fs::path(root) / "proc/mounts", "rootfs / rootfs rw 0 0\n");
    create_if_missing(fs::path(root) / "proc/meminfo",
                      "MemTotal: 131072 kB\nMemFree: 65536 kB\nMemAvailable: 98304 kB\n");
    create_if_missing(fs::path(root) / "proc/sys/vm/drop_caches", "0\n");
    create_if_missing(fs::path(root) / "sys/class/gpio/export", "");
    create_if_missing(board / "ready", "");
  }
  g_prepared_root = root;
}

std::string sim_state_path(std::string_view name) {
  sim_prepare_board();
  return plat_board_root() + "/.board/" + std::string(name);
}

std::optional<std::string> sim_read_file(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool sim_write_file(const std::string& host_path, std::string_view data) {
  // The pid and thread id keep concurrent writers, in any process or thread, from sharing one
  // temporary file.
  std::string tmp = host_path + ".tmp" + std::to_string(getpid()) + "-" +
                    std::to_string(gettid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(data.data(), std::streamsize(data.size()));
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(tmp, host_path, ec);
  if (ec) fs::remove(tmp, ec);
  return !ec;
}

bool sim_host_path(std::string_view board_path, std::string* host_path) {
  // relative_path drops the leading "/", so "/x" and "x" map alike. Normalising resolves "..", and
  // a leading ".." left afterwards would climb above the root. Example: "/a/../../etc" becomes
  // "../etc" and is refused, while "/a/../etc" becomes "etc".
  fs::path rel = fs::path(board_path).relative_path().lexically_normal();
  if (!rel.empty() && *rel.begin() == "..") return false;
  fs::path root = plat_board_root();
  *host_path = (rel.empty() || rel == ".") ? root.string() : (root / rel).string();
  return true;
}
