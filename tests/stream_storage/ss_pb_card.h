#pragma once
// Crafted cards for the playback and download tests: events written through the
// card-layout module with frames the test knows, a fixture that points the
// storage's recording root at a temporary card, and callbacks that record what a
// playback slot hands over.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zubo_ipc_sdk/stream_storage/ss_playback.h"

namespace ss_pb_test {

// Start of the first crafted event: 2023-11-14 22:13:20 UTC.
inline constexpr uint32_t kStart = 1700000000;

struct Rec {
  uint32_t type;  // MediaFrameType
  uint64_t timestamp;
  uint64_t pts;
  std::string data;
  bool operator==(const Rec&) const = default;
};

struct Slice {
  uint32_t number;
  std::vector<Rec> recs;
};

struct Event {
  uint32_t start;
  uint32_t duration;  // in the directory name; 0 for "_0000"
  int eventType = 0;
  int codec = 2;
  std::vector<Slice> slices;
  std::string name() const;
  ss_event_t listed(uint32_t end) const { return {uint32_t(eventType), start, end}; }
  // Every record of the slices from slice `from` on, starting at its record `at`.
  std::vector<Rec> recs_from(size_t slice, size_t at) const;
};

// Deterministic frame bytes of a timestamp.
std::string frame_bytes(uint32_t type, uint64_t timestamp, size_t size);
Rec frame(uint32_t type, uint64_t timestamp, size_t size = 0);

// One slice per start second (relative to the event start) up to the next one (or
// `end`): a video frame every `gapMs` ms, an I frame every 2 s from the slice start,
// each followed by an audio frame when `audio`.
Event make_event(uint32_t start, uint32_t duration, const std::vector<uint32_t>& sliceStarts, uint32_t end,
                 uint32_t gapMs = 500, bool audio = true);

// What a playback slot handed to its callbacks (all slots together).
struct Played {
  int index;
  Rec rec;
};
std::vector<Played> played();
std::vector<Rec> played_recs();
int finished(int index);  // event callback calls
void on_event(int index, int arg1, int arg2);
void on_video(int index, MediaFrame* frame, uint64_t timestamp);
void on_audio(int index, MediaFrame* frame);
// Runs in the video callback before it records (null: nothing).
void set_video_hook(void (*hook)(int index, const MediaFrame* frame));

struct PbCard : ::testing::Test {
  std::string card;  // temporary mount point
  std::string root;  // card + "/DCIM"
  void SetUp() override;
  void TearDown() override;
  // "<root>/YYYY/MM/DD" of a start's local date.
  std::string day_path(uint32_t start) const;
  void write(const Event& e, bool info = true) const;
  // Day query of the start's date on the slot; the result's events.
  std::vector<ss_event_t> query_day(int index, uint32_t start, int* rc = nullptr) const;
};

}  // namespace ss_pb_test
