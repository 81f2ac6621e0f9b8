// Playback and download of an event the recorder made: what comes out is what
// the card holds, read back independently.
#include <gtest/gtest.h>

#include "tests/stream_storage/card_reader.h"
#include "tests/stream_storage/ss_harness.h"
#include "tests/stream_storage/ss_p2p_sends.h"
#include "tests/stream_storage/ss_pb_card.h"
#include "tests/stream_storage/test_writer.h"
#include "tests/support/wait.h"
#include "zubo_ipc_sdk/stream_storage/ss_internal.h"

namespace {

using namespace ss_test;
using ss_pb_test::Rec;
using zubo_test::wait_for;

// Card records are turned into Rec so they can be compared directly with what playback delivered.
std::vector<Rec> recs(const std::vector<Record>& records) {
  std::vector<Rec> out;
  for (const Record& r : records)
    out.push_back({r.type, r.timestamp, r.pts, std::string(r.data.begin(), r.data.end())});
  return out;
}

struct RecordedPlayback : StorageFixture {};

TEST_F(RecordedPlayback, PlaysAndDownloadsWhatTheRecorderStored) {
  card().storageMode = SS_WRITE_MODE_ALL;
  start_storage(media_info(25));
  ASSERT_TRUE(wait_for([] { return zubo_ipc_ss_get_write_mode() == SS_WRITE_MODE_ALL; }));
  TestWriter w(h264_clip(50, 25), uint64_t{kBaseTime} * 1000);
  w.feed(750);  // 30 s, a slice every 10 s
  w.drain();
  ASSERT_EQ(zubo_ipc_ss_set_write_mode(SS_WRITE_MODE_NONE), 0);
  // With writing switched off, two more frames let the storage close the event before the test
  // waits for idle.
  w.feed(2);
  ASSERT_TRUE(wait_status(SS_STATUS_IDLE));
  const std::vector<Event> card = read_card(root);
  ASSERT_EQ(card.size(), 1u);
  const Event& stored = card[0];
  ASSERT_EQ(stored.slices.size(), 3u);

  // Listed by the day query.
  ss_query_result_t* day = nullptr;
  ASSERT_EQ(zubo_ipc_pb_query_by_day(2, 2023, 11, 14, &day), 0);
  ASSERT_NE(day, nullptr);
  ASSERT_EQ(day->count, 1u);
  const ss_event_t ev = day->event[0];
  EXPECT_EQ(ev.start, stored.start);
  EXPECT_EQ(ev.end, stored.start + stored.duration);
  zubo_ipc_pb_query_free_ts_arr(day);
  uint32_t days = 0;
  ASSERT_EQ(zubo_ipc_pb_query_by_month(2023, 11, &days), 0);
  // Only bit 14 is set, matching the one recorded day, the 14th.
  EXPECT_EQ(days, 1u << 14);

  // Played from 12 s: slice 10, from its I frame at 11 s, to the event's end.
  ASSERT_EQ(zubo_ipc_ss_pb_accelerate_send_frame(50), 0);
  ASSERT_EQ(zubo_ipc_ss_pb_start(2, ss_pb_test::on_event, ss_pb_test::on_video, ss_pb_test::on_audio), 0);
  ASSERT_EQ(zubo_ipc_ss_pb_seek(2, &ev, ev.start + 12), 0);
  ASSERT_TRUE(wait_for([] { return ss_pb_test::sent_fragments().size() == 1; }));
  std::vector<Record> from;
  for (size_t i = 1; i < stored.slices.size(); ++i)
    from.insert(from.end(), stored.slices[i].records.begin(), stored.slices[i].records.end());
  const auto first = std::find_if(from.begin(), from.end(), [&](const Record& r) {
    return r.type == E_VIDEO_I_FRAME && r.timestamp / 1000 == ev.start + 11;
  });
  ASSERT_NE(first, from.end());
  EXPECT_EQ(ss_pb_test::played_recs(), recs(std::vector<Record>(first, from.end())));
  const auto f = ss_pb_test::sent_fragments()[0];
  EXPECT_EQ(f.session, 2);
  EXPECT_EQ(f.start, ev.start);
  EXPECT_EQ(f.end, ev.end);

  // Downloaded whole.
  ASSERT_EQ(zubo_ipc_ss_donwload_pre(2, &ev), 0);
  ASSERT_EQ(zubo_ipc_ss_download_set_status(2, 1), 0);
  ASSERT_TRUE(wait_for([] { return !ss_pb_test::sent_statuses().empty(); }));
  std::vector<Rec> got;
  for (const auto& r : ss_pb_test::sent_records()) got.push_back({r.header.type, r.header.timestamp, r.header.pts, r.data});
  // The download must reproduce every stored record of the event in order, and its final status
  // must be 100.
  EXPECT_EQ(got, recs(stored.records()));
  EXPECT_EQ(ss_pb_test::sent_statuses()[0].status, 100);
  EXPECT_EQ(zubo_ipc_ss_pb_stop(2), 0);
}

}  // namespace
