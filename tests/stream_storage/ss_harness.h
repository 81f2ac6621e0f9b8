#pragma once
// Harness of the stream storage tests: stand-ins for the application's SD hooks,
// the DP report and local time, which the test steers and which record what the
// storage did; and a fixture that starts the storage on a temporary card folder
// with the ring buffer's channels 0 and 9, keeping the ended log sequences.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "zubo_ipc_sdk/zubo_ipc_api.h"

namespace ss_test {

// What the SD hook stand-ins answer.
struct CardState {
  std::atomic<int> status{1};       // 1 mounted, 5 no card
  std::atomic<int> storageMode{2};  // 0 off, 1 event, 2 continuous
  std::atomic<uint32_t> freeKb{1u << 30};
};
CardState& card();
void set_mount_path(const std::string& path);

// One DP 110 report, with the monitor pass (card status query) it came in.
struct DpReport {
  int value;
  int pass;
};

// What the stand-ins saw.
std::vector<DpReport> dp_reports();
int passes();                        // card status queries
std::vector<int> capacity_passes();  // the pass of every capacity query
int remounts();
// Ended "stream_stg" sequences as rendered ("stream_stg | ... | [22:... | 26:...]").
std::vector<std::string> seq_lines();
// The ids and values of the entries of an ended sequence line ("26:1700000000" -> {26, "1700000000"}).
std::vector<std::pair<int, std::string>> seq_entries(const std::string& line);
// true when some ended sequence's last entry is id:value.
bool seq_ended_with(int id, const std::string& value);

// The default stream description: channel 0 H.264 at 25 fps, the given GOP, 1024
// kbit/s; channel 9 PCM at 8000 Hz, 16 bits, mono.
IpcMediaInfo media_info(int gop = 25);

inline constexpr uint32_t kBaseTime = 1700000000;  // 2023-11-14 22:13:20 UTC

struct StorageFixture : ::testing::Test {
  std::string card_dir;  // the card's mount point and the storage's base path
  std::string root;      // card_dir + "/DCIM"
  void SetUp() override;
  void TearDown() override;
  // Sets the SDK clock; the ring buffer refuses frames far from it.
  static void set_clock(uint32_t posix);
  // Ring buffer channels 0 and 9, zubo_ipc_ss_init and the wait for readiness.
  void start_storage(const IpcMediaInfo& media, uint32_t maxEventsPerDay = 100);
  // Waits until the writer records, or idles.
  static bool wait_status(uint32_t status, int ms = 15000);
};

}  // namespace ss_test
