// Making room on the card: the oldest day is thinned 30 files at a time, oldest
// first, until the write's limit is free again; recordings that were never
// closed go first. Runs without the recorder's lock.
#include <sys/statfs.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/system.h"
#include "src/Media/mp4_record.h"
#include "src/Media/sd_card.h"
#include "src/Media/sd_tree.h"

namespace {

constexpr size_t kMaxDayFolders = 300;
constexpr size_t kFilesPerBatch = 30;
// At most this many batches per call: a card that refuses deletions, or one
// filled by something else, cannot keep the writer here.
constexpr int kMaxBatches = 1000;

struct CleanMode {
  const char* root;
  uint64_t limitKb;
  bool recordings;
};
constexpr CleanMode kModes[] = {{SD_RECORD_ROOT, SD_RECORD_MIN_FREE_KB, true},
                                {SD_PICTURE_ROOT, SD_PICTURE_MIN_FREE_KB, false}};

// Free space of the card in KB; false when statfs fails twice.
bool free_kb(uint64_t* out) {
  struct statfs st{};
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (plat_statfs(SD_MOUNT_PATH, &st) == 0) {
      *out = static_cast<uint64_t>(st.f_bfree) * static_cast<uint64_t>(st.f_frsize) / 1024;
      return true;
    }
    std::perror("~");
  }
  return false;
}

struct Candidate {
  time_t key;  // 0 for a recording that was never closed
  size_t order;  // directory order breaks ties
  std::string name;
  bool operator<(const Candidate& o) const { return key != o.key ? key < o.key : order < o.order; }
};

// Sort key of one of the mode's files in a day folder; false for other names.
bool file_key(const CleanMode& mode, const SdDay& day, std::string_view name, time_t* key) {
  SdClock start, end;
  bool closed = false;
  if (mode.recordings) {
    if (!SdParseRecordName(name, &start, &end, &closed)) return false;
  } else if (!SdParsePictureName(name, &start)) {
    return false;
  }
  if (mode.recordings && !closed) {
    std::printf("this file cannot play\n");
    *key = 0;
  } else {
    *key = SdLocalTime(day, start);
  }
  return true;
}

// One batch on the oldest day folder. Returns what was removed (files, and the
// folder counted as one), or -1 when the folder cannot be opened.
int thin_folder(const CleanMode& mode, const SdDir& root, const SdDayFolder& folder, bool today, int* total) {
  SdDir dir = SdOpenSubDir(root, folder.name);
  if (!dir.ok()) return -1;
  // The batch's oldest files, kept as a max-heap while the folder is read.
  std::vector<Candidate> oldest;
  size_t found = 0;
  SdForEachEntry(dir, [&](std::string_view name, SdKind kind) {
    time_t key;
    if (kind != SdKind::File || !file_key(mode, folder.day, name, &key)) return true;
    Candidate c{key, found++, std::string(name)};
    if (oldest.size() < kFilesPerBatch) {
      oldest.push_back(std::move(c));
      std::push_heap(oldest.begin(), oldest.end());
    } else if (c < oldest.front()) {
      std::pop_heap(oldest.begin(), oldest.end());
      oldest.back() = std::move(c);
      std::push_heap(oldest.begin(), oldest.end());
    }
    return true;
  });
  if (found == 0) return !today && SdRemoveTree(root, folder.name) ? 1 : 0;
  std::sort_heap(oldest.begin(), oldest.end());
  int removed = 0;
  for (const auto& c : oldest) {
    std::printf("Delete %s/%s/%s\n", mode.root, folder.name.c_str(), c.name.c_str());
    removed += SdRemoveFile(dir, c.name) ? 1 : 0;
  }
  *total += removed;
  if (static_cast<size_t>(removed) == found && !today && SdRemoveEmptyFolder(root, folder.name)) {
    std::printf("Delete %d File\n", *total);
    ++removed;
  }
  return removed;
}

}  // namespace

int FreeSize(int mode) {
  if (mode != 0 && mode != 1) return -1;
  const CleanMode& m = kModes[mode];
  if (GetSDCardStatus() != SD_STATUS_MOUNTED) {
    std::printf("SD Card abnormal\n");
    return -1;
  }
  uint64_t freeKb = 0;
  if (!free_kb(&freeKb)) return -1;
  if (freeKb > m.limitKb) {
    if (m.recordings) ClearBadFile();
    return 0;
  }
  SdDir root = SdOpenBoardDir(m.root);
  if (!root.ok()) {
    std::printf("fail to open dir\n");
    return -1;
  }
  const int today = SdDayValue(SdToday());
  int total = 0;
  for (int batch = 0; batch < kMaxBatches && freeKb <= m.limitKb; ++batch) {
    std::vector<SdDayFolder> folders;
    if (!SdListDayFolders(root, kMaxDayFolders, &folders)) {
      std::printf("fail to open dir\n");
      return -1;
    }
    if (folders.empty()) break;
    for (const auto& f : folders) std::printf("%s\n", f.name.c_str());
    const SdDayFolder& oldest = *std::min_element(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
      return SdDayValue(a.day) < SdDayValue(b.day);
    });
    std::printf("Oldest Dir Name = %s\n", oldest.name.c_str());
    int removed = thin_folder(m, root, oldest, SdDayValue(oldest.day) == today, &total);
    if (removed < 0) {
      std::printf("fail to open dir %s\n", oldest.name.c_str());
      return -1;
    }
    if (removed == 0 || !free_kb(&freeKb)) break;  // nothing more can go
  }
  plat_sync();
  return 0;
}

void ClearBadFile() {
  SdDir root = SdOpenBoardDir(SD_RECORD_ROOT);
  if (!root.ok()) {
    std::printf("fail to open dir %s\n", SD_RECORD_ROOT);
    return;
  }
  std::vector<SdDayFolder> folders;
  SdListDayFolders(root, kMaxDayFolders, &folders);
  const int today = SdDayValue(SdToday());
  for (const auto& folder : folders) {
    std::printf("Oldest Dir Name = %s\n", folder.name.c_str());
    bool isToday = SdDayValue(folder.day) == today;
    // The open recording has no end time yet: today's folder waits while one runs.
    if (isToday && GetMP4RecordState()) continue;
    SdDir dir = SdOpenSubDir(root, folder.name);
    if (!dir.ok()) {
      std::printf("fail to open dir %s\n", folder.name.c_str());
      return;
    }
    bool playable = false;
    std::vector<std::string> unclosed;
    SdForEachEntry(dir, [&](std::string_view name, SdKind kind) {
      SdClock start, end;
      bool closed = false;
      if (kind == SdKind::File && SdParseRecordName(name, &start, &end, &closed)) {
        if (closed) playable = true;
        else unclosed.emplace_back(name);
      }
      return true;
    });
    for (const auto& name : unclosed) {
      std::printf("this file cannot play %s\n", name.c_str());
      SdRemoveFile(dir, name);
    }
    if (!playable && !isToday) SdRemoveTree(root, folder.name);
  }
}
