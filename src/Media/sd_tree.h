#pragma once
// Folders of the SD card read and pruned with direct file-system calls: every
// entry is looked at without following symbolic links, so nothing outside the
// card is ever listed or deleted, and no name read from the card reaches a shell.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/Media/sd_names.h"

enum class SdKind { Folder, File, Other };

// An open folder; closed with the record.
struct SdDir {
  int fd = -1;
  SdDir() = default;
  explicit SdDir(int f) : fd(f) {}
  SdDir(SdDir&& o) noexcept : fd(o.fd) { o.fd = -1; }
  SdDir& operator=(SdDir&&) = delete;
  ~SdDir();
  bool ok() const { return fd >= 0; }
};

// A board folder (the mount point itself may be a link to the card).
SdDir SdOpenBoardDir(const std::string& boardPath);
// A sub-folder that is a real folder, not a link to one.
SdDir SdOpenSubDir(const SdDir& parent, std::string_view name);

// Calls visit for each entry except "." and ".."; visit returns false to stop.
// False when the folder cannot be read.
bool SdForEachEntry(const SdDir& dir, const std::function<bool(std::string_view name, SdKind kind)>& visit);

struct SdDayFolder {
  std::string name;
  SdDay day;
};
// Up to max day folders of a folder, in directory order. False when it cannot be read.
bool SdListDayFolders(const SdDir& root, size_t max, std::vector<SdDayFolder>* out);

// Removes a file (or link) of a folder; true when it is gone.
bool SdRemoveFile(const SdDir& dir, std::string_view name);
// Removes an empty sub-folder; true when it is gone.
bool SdRemoveEmptyFolder(const SdDir& parent, std::string_view name);
// Removes a sub-folder with everything in it (links are removed, not followed;
// nesting deeper than a few levels stays). True when the folder is gone.
bool SdRemoveTree(const SdDir& parent, std::string_view name);

// The day's value YYYYMMDD, for ordering.
inline int SdDayValue(const SdDay& d) { return d.year * 10000 + d.month * 100 + d.day; }
