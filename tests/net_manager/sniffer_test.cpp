// The WiFi sniffer: monitor mode, the capture thread and its frames.
#include <gtest/gtest.h>

#include <mutex>

#include "net_fixture.h"
#include "src/Control/LedStatus.h"
#include "src/Control/LedThread.h"
#include "src/Control/WifiHooks.h"

namespace {

// Frames passed to OnFrame by the capture thread. They are guarded by gFramesMutex because the
// test thread reads them at the same time, and SetUp clears them.
std::mutex gFramesMutex;
std::vector<std::vector<uint8_t>> gFrames;

void OnFrame(const uint8_t* frame, uint16_t len) {
  std::lock_guard lock(gFramesMutex);
  gFrames.emplace_back(frame, frame + len);
}

// Returns a copy taken under the lock, so callers can look at it while capture goes on.
std::vector<std::vector<uint8_t>> Frames() {
  std::lock_guard lock(gFramesMutex);
  return gFrames;
}

// A radiotap header of the given length (little-endian at byte 2) before the body.
std::vector<uint8_t> Captured(uint16_t header_len, const std::vector<uint8_t>& body, size_t header_bytes) {
  // Starts with header_bytes zero bytes and writes header_len at bytes 2 and 3 only when there is
  // room; for example, 600 becomes 0x58 then 0x02. header_len may differ from header_bytes, which
  // builds malformed captures.
  std::vector<uint8_t> frame(header_bytes, 0);
  if (header_bytes >= 4) {
    frame[2] = uint8_t(header_len & 0xFF);
    frame[3] = uint8_t(header_len >> 8);
  }
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

struct SnifferTest : NetTest {
  void SetUp() override {
    NetTest::SetUp();
    std::lock_guard lock(gFramesMutex);
    gFrames.clear();
  }
  void TearDown() override {
    // Turns the sniffer off after every test, including one that failed while it was on, before
    // the fixture stops its threads.
    hwl_wf_sniffer_set(false, nullptr);
    NetTest::TearDown();
  }

  // Milliseconds one switch of the sniffer takes.
  static long Timed(bool on) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(hwl_wf_sniffer_set(on, OnFrame), 0);
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  }
};

TEST_F(SnifferTest, OnAndOffReturnQuicklyWithoutTraffic) {
  EXPECT_LT(Timed(true), 1000);
  // Switching on sets the fast-blink LED and opens a capture on wlan0, which is awaited before
  // switching off.
  EXPECT_EQ(GetLedStatus(), kLedFastBlink);
  ASSERT_GE(sim_wait_event("packet", "wlan0 open", 1000), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the thread waits in its receive
  EXPECT_LT(Timed(false), 1000);
  EXPECT_EQ(ran_of({"iwconfig wlan0 mode Monitor", "iwconfig wlan0 mode Managed"}),
            (std::vector<std::string>{"iwconfig wlan0 mode Monitor", "iwconfig wlan0 mode Managed"}));
  EXPECT_TRUE(Frames().empty());
}

TEST_F(SnifferTest, FramesReachTheCallbackWithoutTheRadioHeader) {
  ASSERT_EQ(hwl_wf_sniffer_set(true, OnFrame), 0);
  ASSERT_GE(sim_wait_event("packet", "wlan0 open", 1000), 0);
  const std::vector<uint8_t> beacon = {0x80, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const std::vector<uint8_t> data = {0x08, 0x02, 0x01};
  struct Case {
    std::vector<uint8_t> captured;
    bool delivered;
  };
  // A delivered frame is the bytes after the length stored in the header. The case storing 0 keeps
  // its four header bytes, giving 00 00 00 00 08 02 01. A capture is dropped when it is header
  // only, its length exceeds the capture (40 > 11), its length exceeds 512, or it has under 4
  // bytes.
  const Case cases[] = {
      {Captured(8, beacon, 8), true},
      {Captured(18, data, 18), true},
      {Captured(8, {}, 8), false},                            // header only
      {Captured(40, data, 8), false},                         // header longer than the frame
      {Captured(600, std::vector<uint8_t>(600, 1), 8), false},  // header beyond 512 bytes
      {Captured(0, {}, 3), false},                            // shorter than the length field
      {Captured(0, data, 4), true},
  };
  size_t expected = 0;
  for (const auto& c : cases) {
    ASSERT_EQ(sim_inject_frame("wlan0", c.captured.data(), c.captured.size()), 0);
    if (c.delivered) ++expected;
  }
  const std::vector<uint8_t> last = {0xd4, 0x00};
  auto marker = Captured(4, last, 4);
  // The marker goes in last. The test expects frames in the order injected, so once the count
  // reaches expected + 1, no dropped frame can still arrive.
  ASSERT_EQ(sim_inject_frame("wlan0", marker.data(), marker.size()), 0);
  ASSERT_TRUE(eventually([&] { return Frames().size() == expected + 1; }, 2000)) << Frames().size();
  auto frames = Frames();
  EXPECT_EQ(frames[0], beacon);
  EXPECT_EQ(frames[1], data);
  EXPECT_EQ(frames[2], (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x00, 0x08, 0x02, 0x01}));
  EXPECT_EQ(frames[3], last);
  EXPECT_LT(Timed(false), 1000);
  // After switching off, injecting on wlan0 fails with -1, so the capture was closed.
  EXPECT_EQ(sim_inject_frame("wlan0", marker.data(), marker.size()), -1);
}

TEST_F(SnifferTest, UnchangedStateIsOnlyReported) {
  testing::internal::CaptureStdout();
  // Switching off while already off prints the unchanged state and runs no command.
  EXPECT_EQ(hwl_wf_sniffer_set(false, nullptr), 0);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Already in status 0\r\n"), std::string::npos);
  EXPECT_TRUE(commands().empty());
}

TEST_F(SnifferTest, StationConnectAfterTheSnifferLeavesItsLedStateFirst) {
  // A divisor of 1000 shortens the connect's waits so that both connects finish quickly.
  NetSetTimeDivisor(1000);
  ASSERT_EQ(hwl_wf_sniffer_set(true, OnFrame), 0);
  ASSERT_EQ(hwl_wf_sniffer_set(false, nullptr), 0);
  struct Step {
    const char* events;
  };
  // The first connect after sniffing prints event 2 before event 3; the next connect starts with
  // event 3 alone.
  const Step steps[] = {{"curr event:2 \r\ncurr event:3 \r\n"}, {"curr event:3 \r\n"}};
  for (const auto& s : steps) {
    testing::internal::CaptureStdout();
    ASSERT_EQ(hwl_wf_station_connect("", nullptr), 0);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(printed.starts_with(s.events)) << printed;
  }
}

}  // namespace
