#pragma once
// SD playback for a phone in a P2P session: which days of a month and which
// recordings of a day the card holds, and one playback thread that reads a
// day's recordings from a given time on and hands every frame to the camera
// SDK's playback senders, continuing with the day's next recording.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "src/Media/mp4_file.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

// Filled by the caller, answered in place.
struct PlaybackTimeSlot {
  uint32_t type;  // always 0
  uint32_t startTime;
  uint32_t endTime;
};
struct PlaybackDayAnswer {
  uint32_t count;
  PlaybackTimeSlot slots[];  // count entries
};
struct PlaybackQuery {
  uint32_t channel;  // not read
  uint32_t year;
  uint32_t month;
  uint32_t day;  // the day of a day query; the day mask on return from a month query
  PlaybackDayAnswer* list;  // day query: a new list (malloc) the caller frees
};

// One recording of the day list. Times are local seconds minus the zone offset.
struct PlaybackFile {
  uint32_t index;
  uint32_t startTime, endTime;
  int year, month, day;
  int startHour, startMinute, startSecond;
  int endHour, endMinute, endSecond;
};
inline constexpr size_t PLAYBACK_MAX_FILES = 2048;

struct PlaybackState {
  std::atomic<uint8_t> running{0};  // 1 while the playback thread runs
  std::atomic<uint8_t> paused{0};
  std::atomic<bool> stop{false};    // asks the thread to end
  // The open file; the playback thread alone owns it while it runs.
  int videoTrack = -1, audioTrack = -1;
  uint32_t videoSamples = 0, audioSamples = 0;
  uint64_t videoInterval = 0, audioInterval = 0;  // ms per sample
  uint32_t videoScale = 0, audioScale = 0;        // track ticks per second
  uint8_t videoDone = 0, audioDone = 0;
  MP4FileHandle mp4 = MP4_INVALID_FILE_HANDLE;
  int session = 0;
  uint8_t sps[64] = {}, pps[64] = {};
  uint32_t spsLen = 0, ppsLen = 0;
  int64_t skip = 0;  // seconds from the file's start
  uint32_t fileStart = 0, fileEnd = 0;
  uint8_t fps = 0;
  uint32_t fileIndex = 0;
  std::vector<PlaybackFile> files;  // the day list the thread plays from
  std::thread thread;
};
extern PlaybackState g_playback;

void SeekFileByMonth(PlaybackQuery* query);
int SeekFileInfoByDate(PlaybackQuery* query);
// A copy of the current day list.
std::vector<PlaybackFile> PlaybackDayFiles();
// The day holding `time` (seconds, as in the list) looked up again: the new day list.
std::vector<PlaybackFile> PlaybackDayFilesAt(uint32_t time);
// The board path of a day-list entry.
std::string PlaybackFilePath(const PlaybackFile& f);

int StartPlayback(uint32_t startTime, uint32_t fileStart, uint32_t fileEnd, int session);
void StopPlayback();
void PausePlayback();
void ResumePlayback();
uint8_t GetPlaybackState();
// Opens a recording (board path) and fills the track part of state.
int ReadMP4Header(const char* path, PlaybackState* state);

// SDK glue: the zone offset in seconds.
int GetTimeZoneOffset();
