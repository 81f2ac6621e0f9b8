// SD card and mount table of the simulated board.
#include <errno.h>
#include <sys/mount.h>
#include <sys/statfs.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

#include "platform/board_root.h"
#include "platform/event_log.h"
#include "platform/host/sim_internal.h"
#include "platform/sim.h"
#include "platform/system.h"

namespace fs = std::filesystem;

namespace {

// Card size used when the card_size state file is missing, unparsable or zero.
constexpr uint64_t kDefaultCardBytes = 8ull << 30;
// Cluster size for both the statfs block size and the usage estimate in card_used.
constexpr uint64_t kCluster = 32768;
constexpr long kMsdosMagic = 0x4d44;

struct MountEntry {
  std::string source, target, type, options;
};

std::string mounts_path() {
  sim_prepare_board();
  return plat_path("/proc/mounts");
}

// Lines with fewer than four fields are skipped, and the trailing dump and pass numbers are
// ignored.
std::vector<MountEntry> read_mounts() {
  std::vector<MountEntry> table;
  std::istringstream in(sim_read_file(mounts_path()).value_or(""));
  std::string line;
  while (std::getline(in, line)) {
    MountEntry e;
    std::istringstream fields(line);
    if (fields >> e.source >> e.target >> e.type >> e.options) table.push_back(e);
  }
  return table;
}

void write_mounts(const std::vector<MountEntry>& table) {
  std::string text;
  // Each entry is written back in the six-field /proc/mounts shape with zero dump and pass
  // numbers, which read_mounts drops again.
  for (const auto& e : table) text += e.source + " " + e.target + " " + e.type + " " + e.options + " 0 0\n";
  sim_write_file(mounts_path(), text);
}

bool is_card(std::string_view device) {
  return device == "/dev/mmcblk0" || device == "/dev/mmcblk0p1";
}

std::string card_dir() { return sim_state_path("sdcard"); }

// Where the mount point's own folder waits while a card is mounted over it.
std::string covered_dir(std::string_view target) {
  // Flattens the target into one name, e.g. "/mnt/sd" becomes "covered_mnt_sd" in the state
  // folder.
  std::string name(target);
  for (char& c : name)
    if (c == '/') c = '_';
  return sim_state_path("covered" + name);
}

int fail(int err) {
  errno = err;
  return -1;
}

uint64_t card_size() {
  auto text = sim_read_file(sim_state_path("card_size"));
  uint64_t size = text ? std::strtoull(text->c_str(), nullptr, 10) : 0;
  return size ? size : kDefaultCardBytes;
}

// Estimates FAT usage: each entry costs one cluster, and a file adds clusters for what lies past
// its first, e.g. 100000 bytes cost 32768 + 3 × 32768, which is 4 clusters. An iteration error
// stops the count early.
uint64_t card_used() {
  uint64_t used = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(card_dir(), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    used += kCluster;  // directory entry or first cluster of a file
    if (it->is_regular_file(ec)) {
      uint64_t size = it->file_size(ec);
      used += size > kCluster ? (size - 1) / kCluster * kCluster : 0;
    }
  }
  return used;
}

}  // namespace

int plat_mount(const char* source, const char* target, const char* fstype,
               unsigned long flags, const void* /*data*/) {
  if (!source || !target || !fstype) return fail(EINVAL);
  plat_event("mount", "mount %s %s %s", source, target, fstype);
  std::string src, dir;
  if (!sim_host_path(source, &src) || !sim_host_path(target, &dir)) return fail(EACCES);
  // The source device node must exist, so a removed card gives ENOENT, and the target must be a
  // directory.
  if (!fs::exists(src)) return fail(ENOENT);
  if (!fs::is_directory(dir)) return fail(ENOENT);
  auto table = read_mounts();
  // A target already in the table refuses a second mount with EBUSY.
  for (const auto& e : table)
    if (e.target == target) return fail(EBUSY);
  std::string type = fstype;
  if (is_card(source)) {
    if (type == "auto") type = "vfat";
    if (type != "vfat") return fail(EINVAL);
    std::error_code ec;
    fs::rename(dir, covered_dir(target), ec);  // hidden while the card is mounted
    // The mount point becomes a symlink to the card folder, written relative to the mount point's
    // parent, where the link lives.
    fs::create_directory_symlink(fs::relative(card_dir(), fs::path(dir).parent_path(), ec), dir, ec);
    if (ec) return fail(EIO);
  }
  // Of the flags only MS_RDONLY is kept, as the ro or rw option.
  table.push_back({source, target, type, (flags & MS_RDONLY) ? "ro,relatime" : "rw,relatime"});
  write_mounts(table);
  return 0;
}

int plat_umount(const char* target) {
  if (!target) return fail(EINVAL);
  plat_event("mount", "umount %s", target);
  auto table = read_mounts();
  // Only the first entry for the target is removed, and the table is saved before the folder is
  // restored.
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (it->target != target) continue;
    table.erase(it);
    write_mounts(table);
    std::string dir;
    std::error_code ec;
    // Only a card mount left a symlink here, and the covered folder is moved back in its place.
    if (sim_host_path(target, &dir) && fs::is_symlink(dir, ec)) {
      fs::remove(dir, ec);
      fs::rename(covered_dir(target), dir, ec);
    }
    return 0;
  }
  // A target not in the table fails with EINVAL.
  return fail(EINVAL);
}

bool sim_card_statfs(std::string_view board_path, struct statfs* out) {
  const MountEntry* best = nullptr;
  auto table = read_mounts();
  for (const auto& e : table) {
    // "/mnt/sd" covers "/mnt/sd" and "/mnt/sd/x" but not "/mnt/sdx".
    bool inside = board_path == e.target ||
                  (board_path.substr(0, e.target.size()) == e.target &&
                   board_path.size() > e.target.size() && board_path[e.target.size()] == '/');
    // With nested mounts the longest matching card target wins.
    if (inside && is_card(e.source) && (!best || e.target.size() > best->target.size())) best = &e;
  }
  if (!best) return false;
  // Usage is capped at the size so size - used cannot wrap.
  uint64_t size = card_size(), used = std::min(card_used(), size);
  *out = {};
  out->f_type = kMsdosMagic;
  out->f_bsize = long(kCluster);
  out->f_frsize = long(kCluster);
  // With the 8 GiB default this gives 262144 blocks of 32768 bytes.
  out->f_blocks = size / kCluster;
  out->f_bfree = out->f_bavail = (size - used) / kCluster;
  out->f_namelen = 255;
  return true;
}

int sim_card_format(std::string_view device) {
  std::string host;
  // Returns 1 for a non-card device or when its node is missing, that is, when the card is out.
  if (!is_card(device) || !sim_host_path(device, &host) || !fs::exists(host)) return 1;
  plat_event("mount", "mkfs %.*s", int(device.size()), device.data());
  std::error_code ec;
  // Empties the card folder but keeps the folder itself, so a mount symlink to it stays valid.
  for (const auto& entry : fs::directory_iterator(card_dir(), ec)) fs::remove_all(entry.path(), ec);
  return 0;
}

void sim_set_card_present(bool present) {
  sim_prepare_board();
  plat_event("mount", "card %s", present ? "in" : "out");
  // The whole-card and partition nodes are created empty or removed together, and plat_mount
  // checks for them.
  for (const char* node : {"/dev/mmcblk0", "/dev/mmcblk0p1"}) {
    std::string host = plat_path(node);
    std::error_code ec;
    if (present)
      sim_write_file(host, "");
    else
      fs::remove(host, ec);
  }
}

void sim_set_card_size(uint64_t bytes) {
  // Stored as decimal text; 0 makes card_size fall back to the default.
  sim_write_file(sim_state_path("card_size"), std::to_string(bytes));
}
