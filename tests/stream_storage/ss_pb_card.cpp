/*
 * Builds crafted events and writes them to a temporary card through the storage's own naming, path
 * and record-encoding functions, so the files match what it reads back. make_event makes slices of
 * deterministic frames; PbCard::write lays out the day folder, an info file and each slice as
 * encoded header plus payload. The callbacks append to one process-wide Calls instance under its
 * mutex. SetUp points g_ss_mgr's root at a mkdtemp folder and sets its limits; TearDown stops
 * every slot before clearing the root and deleting the card.
 */
#include "tests/stream_storage/ss_pb_card.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "zubo_ipc_sdk/stream_storage/ss_internal.h"

namespace ss_pb_test {
namespace {

struct Calls {
  std::mutex mutex;
  std::vector<Played> played;
  // Number of event-callback calls per slot.
  int finished[SS_PB_SLOTS] = {};
  void (*hook)(int, const MediaFrame*) = nullptr;
};

Calls& calls() {
  static Calls c;
  return c;
}

// Copies the payload bytes, so later checks do not depend on the frame's buffer.
void record(int index, const MediaFrame* f) {
  std::lock_guard lock(calls().mutex);
  calls().played.push_back(
      {index, {f->type, f->timestamp, f->pts, std::string(reinterpret_cast<const char*>(f->data), f->size)}});
}

}  // namespace

std::string Event::name() const {
  char buf[SS_EVENT_NAME_BUF];
  EXPECT_TRUE(ss_event_name(buf, start, duration));
  return buf;
}

std::vector<Rec> Event::recs_from(size_t slice, size_t at) const {
  std::vector<Rec> out;
  for (size_t i = slice; i < slices.size(); ++i)
    out.insert(out.end(), slices[i].recs.begin() + (i == slice ? at : 0), slices[i].recs.end());
  return out;
}

std::string frame_bytes(uint32_t type, uint64_t timestamp, size_t size) {
  std::string s(size, '\0');
  // Bytes depend on type, timestamp and position, so a frame played in the wrong place, or cut
  // short, differs from the expected one.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((timestamp * 131 + i * 7 + type) & 0xff);
  return s;
}

Rec frame(uint32_t type, uint64_t timestamp, size_t size) {
  if (size == 0) size = type == E_VIDEO_I_FRAME ? 1500 + timestamp % 97 : type == E_AUDIO_FRAME ? 320 : 400 + timestamp % 53;
  return {type, timestamp, timestamp * 1000, frame_bytes(type, timestamp, size)};
}

Event make_event(uint32_t start, uint32_t duration, const std::vector<uint32_t>& sliceStarts, uint32_t end,
                 uint32_t gapMs, bool audio) {
  Event e{start, duration, 0, 2, {}};
  for (size_t i = 0; i < sliceStarts.size(); ++i) {
    const uint64_t from = uint64_t(sliceStarts[i]) * 1000;
    // A slice runs from its start second to the next slice's start, or to `end` for the last one,
    // in milliseconds from the event start.
    const uint64_t to = uint64_t(i + 1 < sliceStarts.size() ? sliceStarts[i + 1] : end) * 1000;
    Slice slice{sliceStarts[i], {}};
    for (uint64_t t = from; t < to; t += gapMs) {
      const uint64_t ts = uint64_t(start) * 1000 + t;
      slice.recs.push_back(frame((t - from) % 2000 == 0 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, ts));
      if (audio) slice.recs.push_back(frame(E_AUDIO_FRAME, ts));
    }
    e.slices.push_back(std::move(slice));
  }
  return e;
}

std::vector<Played> played() {
  std::lock_guard lock(calls().mutex);
  return calls().played;
}

std::vector<Rec> played_recs() {
  std::vector<Rec> out;
  for (const Played& p : played()) out.push_back(p.rec);
  return out;
}

int finished(int index) {
  std::lock_guard lock(calls().mutex);
  return calls().finished[index];
}

void on_event(int index, int arg1, int arg2) {
  EXPECT_EQ(arg1, 0);
  EXPECT_EQ(arg2, 0);
  std::lock_guard lock(calls().mutex);
  ++calls().finished[index];
}

void on_video(int index, MediaFrame* frame, uint64_t timestamp) {
  EXPECT_EQ(timestamp, frame->timestamp);
  void (*hook)(int, const MediaFrame*) = nullptr;
  {
    std::lock_guard lock(calls().mutex);
    hook = calls().hook;
  }
  if (hook != nullptr) hook(index, frame);
  record(index, frame);
}

void on_audio(int index, MediaFrame* frame) { record(index, frame); }

void set_video_hook(void (*hook)(int, const MediaFrame*)) {
  std::lock_guard lock(calls().mutex);
  calls().hook = hook;
}

void PbCard::SetUp() {
  char tmpl[] = "/tmp/ss_pb_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  card = tmpl;
  root = card + "/DCIM";
  std::filesystem::create_directories(root);
  // Strictly less than the buffer size leaves room for the terminator that memcpy copies.
  ASSERT_LT(root.size(), sizeof g_ss_mgr.rootPath);
  memcpy(g_ss_mgr.rootPath, root.c_str(), root.size() + 1);
  g_ss_mgr.maxEventsPerDay = 100;
  g_ss_mgr.sliceDuration = 10;
  g_ss_mgr.maxEventDuration = 600;
}

void PbCard::TearDown() {
  // Slots are stopped before the root is cleared and the card deleted, so no slot thread reads the
  // card while it goes.
  EXPECT_EQ(zubo_ipc_ss_pb_stop_all(), 0);
  g_ss_mgr.rootPath[0] = '\0';
  std::error_code ec;
  // Removal errors are ignored.
  std::filesystem::remove_all(card, ec);
}

std::string PbCard::day_path(uint32_t start) const {
  zubo_ipc_tm_t tm{};
  EXPECT_EQ(zubo_ipc_get_local_time(start, &tm), 0);
  char out[SS_PATH_MAX];
  EXPECT_TRUE(ss_day_path(out, sizeof out, root.c_str(), tm.tm_year, tm.tm_mon, tm.tm_mday));
  return out;
}

void PbCard::write(const Event& e, bool info) const {
  const std::string dir = day_path(e.start) + "/" + e.name();
  std::filesystem::create_directories(dir);
  // write(e, false) leaves the event without an info file.
  if (info)
    std::ofstream(dir + "/" + SS_INFO_NAME) << "{\n\t\"version\":\t1,\n\t\"eventType\":\t" << e.eventType
                                           << ",\n\t\"codec\":\t" << e.codec << "\n}";
  for (const Slice& s : e.slices) {
    char path[SS_PATH_MAX];
    ASSERT_TRUE(ss_slice_path(path, sizeof path, dir.c_str(), s.number));
    std::ofstream out(path, std::ios::binary);
    for (const Rec& r : s.recs) {
      uint8_t raw[SS_RECORD_HEADER_SIZE];
      // The header's size is the payload length; the header bytes are followed by the payload.
      ss_record_encode({r.type, uint32_t(r.data.size()), r.timestamp, r.pts}, raw);
      out.write(reinterpret_cast<const char*>(raw), sizeof raw);
      out.write(r.data.data(), std::streamsize(r.data.size()));
    }
  }
}

std::vector<ss_event_t> PbCard::query_day(int index, uint32_t start, int* rc) const {
  zubo_ipc_tm_t tm{};
  EXPECT_EQ(zubo_ipc_get_local_time(start, &tm), 0);
  ss_query_result_t* result = nullptr;
  const int r = zubo_ipc_pb_query_by_day(index, uint32_t(tm.tm_year), uint32_t(tm.tm_mon), uint32_t(tm.tm_mday), &result);
  // rc is optional; the result's events are copied before the result is freed, and a null result
  // yields no events.
  if (rc != nullptr) *rc = r;
  std::vector<ss_event_t> out;
  if (result == nullptr) return out;
  out.assign(result->event, result->event + result->count);
  EXPECT_EQ(zubo_ipc_pb_query_free_ts_arr(result), 0);
  return out;
}

}  // namespace ss_pb_test
