// Playback queries: the days of a month that hold recordings, and the closed
// recordings of one day as the process-wide day list.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "src/Media/sd_card.h"
#include "src/Media/sd_playback.h"
#include "src/Media/sd_tree.h"

namespace {

// Recordings this many seconds long or longer are left out of the day list. For example, a start
// of 10:00:00 with an end of 10:02:00 gives 120 and is dropped, while an end of 10:01:59 gives 119
// and is kept.
constexpr time_t kMaxRecordingSeconds = 120;

// Guards g_dayList, which look_up_day replaces and PlaybackDayFiles copies.
std::mutex g_dayListMutex;
// The last day list looked up. It stays until the next lookup replaces it, even when that lookup
// finds nothing.
std::vector<PlaybackFile> g_dayList;

// Maps an entry kind back to a dirent type code, only for the print in SeekFileByMonth; Other
// becomes DT_UNKNOWN.
int d_type_of(SdKind kind) { return kind == SdKind::Folder ? DT_DIR : kind == SdKind::File ? DT_REG : DT_UNKNOWN; }

// The queried day as a folder name; false for a date no folder can have.
bool day_folder(const PlaybackQuery& q, char (&name)[40], SdDay* day) {
  // Zero-padded year, month and day; for example, 2024, 3, 7 gives "20240307". The parser then
  // decides whether the name is a real date.
  std::snprintf(name, sizeof name, "%04u%02u%02u", q.year, q.month, q.day);
  return SdParseDayFolder(name, day);
}

// One malloc block: the count header followed by one slot per file, so it must be released with
// free. Each slot holds 0 and then the start and end times as stored in the list. Returns null
// when allocation fails.
PlaybackDayAnswer* make_answer(const std::vector<PlaybackFile>& files) {
  auto* answer =
      static_cast<PlaybackDayAnswer*>(std::malloc(sizeof(PlaybackDayAnswer) + files.size() * sizeof(PlaybackTimeSlot)));
  if (answer == nullptr) return nullptr;
  answer->count = static_cast<uint32_t>(files.size());
  for (size_t i = 0; i < files.size(); ++i) answer->slots[i] = {0, files[i].startTime, files[i].endTime};
  return answer;
}

// The day's closed recordings shorter than two minutes, by start time.
std::vector<PlaybackFile> list_day(const SdDir& dir, const SdDay& day) {
  struct Found {
    time_t start, end;
    SdClock s, e;
  };
  std::vector<Found> found;
  // Stops visiting once PLAYBACK_MAX_FILES entries are kept, so the cap falls on directory order,
  // not on time.
  SdForEachEntry(dir, [&](std::string_view name, SdKind kind) {
    SdClock s, e;
    bool closed = false;
    // Skips non-files, names that are not recording names and recordings not marked closed.
    if (kind != SdKind::File || !SdParseRecordName(name, &s, &e, &closed) || !closed) return true;
    time_t start = SdLocalTime(day, s), end = SdLocalTime(day, e);
    if (start > 0 && end > 0 && start < end && end - start < kMaxRecordingSeconds) found.push_back({start, end, s, e});
    return found.size() < PLAYBACK_MAX_FILES;
  });
  // Directory order is arbitrary, so the entries are sorted by start; stable_sort keeps directory
  // order for equal starts.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.start < b.start; });
  // Stored times are local times minus this offset; for example, an offset of 3600 turns local
  // 36000 into 32400.
  const int64_t zone = GetTimeZoneOffset();
  std::vector<PlaybackFile> files;
  for (const auto& f : found) {
    // The index is the position after sorting, so indices run 0 to n-1 in start order.
    files.push_back({static_cast<uint32_t>(files.size()), static_cast<uint32_t>(f.start - zone),
                     static_cast<uint32_t>(f.end - zone), day.year, day.month, day.day, f.s.hour, f.s.minute,
                     f.s.second, f.e.hour, f.e.minute, f.e.second});
  }
  return files;
}

}  // namespace

// Sets bit n of query->day for each day folder of the queried month and year. For example, folders
// for the 3rd and 15th give (1<<3)|(1<<15) = 0x8008.
void SeekFileByMonth(PlaybackQuery* query) {
  // Cleared first, so a folder that cannot be opened or read reports no days.
  query->day = 0;
  SdDir root = SdOpenBoardDir(SD_RECORD_ROOT);
  if (!root.ok()) {
    std::printf("fail to open dir\n");
    return;
  }
  // The visitor always continues, so read is false only when the root cannot be read.
  bool read = SdForEachEntry(root, [&](std::string_view name, SdKind kind) {
    std::printf("d_type = %d\n", d_type_of(kind));
    SdDay day;
    if (kind == SdKind::Folder && SdParseDayFolder(name, &day) && static_cast<uint32_t>(day.year) == query->year &&
        static_cast<uint32_t>(day.month) == query->month)
      query->day |= 1u << day.day;
    return true;
  });
  if (!read) std::printf("fail to read dir\n");
}

namespace {

// Reads the queried day's recordings and makes them the day list.
std::vector<PlaybackFile> look_up_day(const PlaybackQuery& query) {
  std::vector<PlaybackFile> files;
  char name[40];
  SdDay day{};
  // An invalid date still reaches the publish step below, so the day list becomes empty.
  bool valid = day_folder(query, name, &day);
  std::string folder = std::string(SD_RECORD_ROOT) + "/" + name;
  std::printf("Open %s/\n", folder.c_str());
  if (valid) {
    SdDir root = SdOpenBoardDir(SD_RECORD_ROOT);
    SdDir dir = root.ok() ? SdOpenSubDir(root, name) : SdDir();
    if (dir.ok()) files = list_day(dir, day);
    else std::printf("fail to open dir %s\n", folder.c_str());
  }
  std::printf("PlayFileCount = %d\n", static_cast<int>(files.size()));
  // The lock covers only the replacement; the folder is read without it.
  std::lock_guard lock(g_dayListMutex);
  g_dayList = files;
  return files;
}

}  // namespace

// Publishes the day and returns a malloc'ed answer in query->list. The result is 0 only when at
// least one recording was found and allocation succeeded. With no recordings, query->list can
// still hold an answer with count 0 while the result is -1.
int SeekFileInfoByDate(PlaybackQuery* query) {
  const std::vector<PlaybackFile> files = look_up_day(*query);
  query->list = make_answer(files);
  return !files.empty() && query->list != nullptr ? 0 : -1;
}

std::vector<PlaybackFile> PlaybackDayFilesAt(uint32_t time) {
  // Adds the zone offset that list_day subtracted, then lets localtime_r split the sum into the
  // date to look up.
  const time_t local = time_t{time} + GetTimeZoneOffset();
  std::tm t{};
  localtime_r(&local, &t);
  const PlaybackQuery query{0, static_cast<uint32_t>(t.tm_year + 1900), static_cast<uint32_t>(t.tm_mon + 1),
                            static_cast<uint32_t>(t.tm_mday), nullptr};
  return look_up_day(query);
}

// Returns a copy, so callers use it without holding the lock while a later lookup replaces the
// list.
std::vector<PlaybackFile> PlaybackDayFiles() {
  std::lock_guard lock(g_dayListMutex);
  return g_dayList;
}

// The path has the form root/YYYYMMDD/HHMMSS_HHMMSS.mp4, with start then end; for example,
// <root>/20240307/100000_100119.mp4.
std::string PlaybackFilePath(const PlaybackFile& f) {
  char path[96];
  std::snprintf(path, sizeof path, "%s/%04d%02d%02d/%02d%02d%02d_%02d%02d%02d.mp4", SD_RECORD_ROOT, f.year, f.month,
                f.day, f.startHour, f.startMinute, f.startSecond, f.endHour, f.endMinute, f.endSecond);
  return path;
}
