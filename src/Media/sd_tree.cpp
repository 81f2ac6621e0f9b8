/*
 * Reads and deletes SD card folders through open directory descriptors, using openat, fstatat and
 * unlinkat relative to a parent. SdOpenBoardDir opens a start folder by its board path.
 * SdOpenSubDir then descends without following links, and SdForEachEntry reads a folder through a
 * duplicated descriptor. SdRemoveTree deletes contents depth-first before removing the folder
 * itself. Each SdDir owns its descriptor and closes it when destroyed.
 */
#include "src/Media/sd_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/board_root.h"

namespace {

// Folders deeper than this are not entered, so removing them fails while they still hold entries.
constexpr int kMaxTreeDepth = 8;

// Trusts d_type when the file system fills it in. Only DT_UNKNOWN costs an fstatat without
// following links, so a link reports as Other.
SdKind kind_of(int dirfd, const dirent* e) {
  switch (e->d_type) {
    case DT_DIR: return SdKind::Folder;
    case DT_REG: return SdKind::File;
    case DT_UNKNOWN: break;
    default: return SdKind::Other;
  }
  struct stat st{};
  if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return SdKind::Other;
  return S_ISDIR(st.st_mode) ? SdKind::Folder : S_ISREG(st.st_mode) ? SdKind::File : SdKind::Other;
}

bool remove_tree(const SdDir& parent, std::string_view name, int depth) {
  if (depth < kMaxTreeDepth) {
    SdDir dir = SdOpenSubDir(parent, name);
    if (!dir.ok()) return false;
    // Names are collected first and removed after the scan, so unlinking never happens during
    // readdir.
    std::vector<std::pair<std::string, SdKind>> entries;
    SdForEachEntry(dir, [&](std::string_view n, SdKind k) {
      entries.emplace_back(n, k);
      return true;
    });
    for (const auto& [n, k] : entries) {
      // Failures inside are ignored; the final removal of the folder reports the outcome.
      if (k == SdKind::Folder) remove_tree(dir, n, depth + 1);
      else SdRemoveFile(dir, n);
    }
  }
  return SdRemoveEmptyFolder(parent, name);
}

}  // namespace

SdDir::~SdDir() {
  if (fd >= 0) ::close(fd);
}

SdDir SdOpenBoardDir(const std::string& boardPath) {
  return SdDir(::open(plat_path(boardPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

SdDir SdOpenSubDir(const SdDir& parent, std::string_view name) {
  std::string n(name);
  return SdDir(::openat(parent.fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool SdForEachEntry(const SdDir& dir, const std::function<bool(std::string_view, SdKind)>& visit) {
  // dup gives fdopendir a descriptor that closedir may close, leaving dir.fd open. The duplicate
  // shares the file offset, so rewinddir restarts at the first entry after an earlier scan.
  int fd = ::dup(dir.fd);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  ::rewinddir(d);
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!visit(name, kind_of(fd, e))) break;
  }
  ::closedir(d);
  // True even when visit stopped early.
  return true;
}

bool SdListDayFolders(const SdDir& root, size_t max, std::vector<SdDayFolder>* out) {
  out->clear();
  return SdForEachEntry(root, [&](std::string_view name, SdKind kind) {
    SdDay day;
    if (kind == SdKind::Folder && SdParseDayFolder(name, &day)) out->push_back({std::string(name), day});
    // Stops once max day folders are stored; with max 0, at most the first entry seen is stored.
    return out->size() < max;
  });
}

bool SdRemoveFile(const SdDir& dir, std::string_view name) {
  return ::unlinkat(dir.fd, std::string(name).c_str(), 0) == 0;
}

bool SdRemoveEmptyFolder(const SdDir& parent, std::string_view name) {
  return ::unlinkat(parent.fd, std::string(name).c_str(), AT_REMOVEDIR) == 0;
}

bool SdRemoveTree(const SdDir& parent, std::string_view name) { return remove_tree(parent, name, 0); }
