// H.264 channels of the host encoder: size, GOP, rate, pack layout, IDR request.
#include <sys/select.h>

#include <algorithm>

#include "tests/media_standin/media_fixture.h"

namespace {

constexpr EncoderSetup kSub{1, 1, E_MI_VENC_MODTYPE_H264E, 640, 360, 50, true, 512 * 1024, 25};

std::vector<MI_U32> unit_types(const TakenStream& s) {
  std::vector<MI_U32> types;
  for (const auto& u : s.units) types.push_back(u.stPackType.eH264EType);
  return types;
}

// Every unit begins with a 4-byte start code and the units tile the pack.
void expect_annex_b(const TakenStream& s) {
  MI_U32 next = 0;
  for (const auto& u : s.units) {
    ASSERT_EQ(u.u32PackOffset, next);
    ASSERT_LE(u.u32PackOffset + 5, s.data.size());
    EXPECT_EQ(s.data[u.u32PackOffset + 3], 1);
    EXPECT_EQ(s.data[u.u32PackOffset + 4] & 0x1F, static_cast<int>(u.stPackType.eH264EType));
    next += u.u32PackLength;
  }
  EXPECT_EQ(next, s.data.size());
}

using H264Stream = MediaPipeline;

TEST_F(H264Stream, BoundChannelsGiveConfiguredSizeGopAndRate) {
  build_input();
  add_encoder(kMain);
  add_encoder(kSub);
  constexpr int kMs = 2300;
  drain({kMain.chn, kSub.chn}, kMs);

  for (const EncoderSetup& setup : {kMain, kSub}) {
    SCOPED_TRACE(setup.width);
    const auto& taken = streams_[setup.chn];
    expect_pace(taken, kMs, 25);
    size_t bytes = 0;
    for (size_t i = 0; i < taken.size(); ++i) {
      const bool idr = i % setup.gop == 0;
      EXPECT_EQ(taken[i].type, idr ? 5u : 1u) << i;
      const std::vector<MI_U32> units = idr ? std::vector<MI_U32>{7, 8, 5} : std::vector<MI_U32>{1};
      EXPECT_EQ(unit_types(taken[i]), units) << i;
      expect_annex_b(taken[i]);
      bytes += taken[i].data.size();
    }
    if (setup.vbr) {
      EXPECT_LT(bytes * 8.0 / (kMs / 1000.0), setup.max_bitrate * 1.25);
    }

    auto frames = ffprobe_frames(dump(setup.chn, setup.vbr ? "sub.h264" : "main.h264"), "h264");
    ASSERT_EQ(frames.size(), taken.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].width, static_cast<int>(setup.width));
      EXPECT_EQ(frames[i].height, static_cast<int>(setup.height));
      EXPECT_EQ(frames[i].pict_type, i % setup.gop == 0 ? "I" : "P") << i;
    }
  }
}

TEST_F(H264Stream, IdrRequestGivesIntraPictureWithinTwo) {
  // GOPs longer than the test: every IDR after the first is a requested one.
  EncoderSetup main = kMain, sub = kSub;
  main.gop = sub.gop = 1000;
  build_input();
  add_encoder(main);
  add_encoder(sub);
  drain({main.chn, sub.chn}, 400);
  for (const EncoderSetup& setup : {main, sub}) {
    SCOPED_TRACE(setup.width);
    TakenStream s;
    ASSERT_TRUE(take(setup.chn, &s));  // past the first IDR
    while (take(setup.chn, &s, 0)) {
    }
    MI_U64 asked = 0;
    ASSERT_EQ(MI_SYS_GetCurPts(&asked), MI_SUCCESS);
    ASSERT_EQ(MI_VENC_RequestIdr(setup.chn, MI_TRUE), MI_SUCCESS);
    // The next picture the encoder starts is IDR: at the latest the first one
    // captured after the request. Before it may come the picture under way
    // (and, rarely, one finished just as the queue was emptied).
    std::vector<MI_U32> types;
    do {
      ASSERT_TRUE(take(setup.chn, &s)) << types.size();
      types.push_back(s.type);
    } while (s.pts < asked && types.size() < 8);
    const auto idr = std::find(types.begin(), types.end(), 5u);
    ASSERT_NE(idr, types.end());
    EXPECT_LE(idr - types.begin(), 2);
    EXPECT_EQ(std::count(types.begin(), types.end(), 5u), 1) << ::testing::PrintToString(types);
    ASSERT_TRUE(take(setup.chn, &s));
    EXPECT_EQ(s.type, 1u);  // one IDR per request
  }
}

TEST_F(H264Stream, EventDescriptorIsReadableExactlyWhileStreamsWait) {
  build_input();
  add_encoder(kMain);
  ASSERT_EQ(MI_VENC_StopRecvPic(kMain.chn), MI_SUCCESS);
  TakenStream s;
  while (take(kMain.chn, &s, 300)) {
  }
  const int fd = MI_VENC_GetFd(kMain.chn);
  ASSERT_GE(fd, 0);
  auto readable = [fd](int ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{0, ms * 1000};
    return select(fd + 1, &set, nullptr, nullptr, &tv) == 1;
  };
  EXPECT_FALSE(readable(150));  // not receiving: nothing comes
  ASSERT_EQ(MI_VENC_StartRecvPic(kMain.chn), MI_SUCCESS);
  EXPECT_TRUE(readable(3000));
  MI_VENC_ChnStat_t stat{};
  ASSERT_EQ(MI_VENC_Query(kMain.chn, &stat), MI_SUCCESS);
  EXPECT_EQ(stat.u32CurPacks, 1u);
  ASSERT_EQ(MI_VENC_StopRecvPic(kMain.chn), MI_SUCCESS);
  while (take(kMain.chn, &s, 300)) {
  }
  EXPECT_FALSE(readable(0));
  ASSERT_EQ(MI_VENC_Query(kMain.chn, &stat), MI_SUCCESS);
  EXPECT_EQ(stat.u32CurPacks, 0u);
}

}  // namespace
