#pragma once
// A fresh simulated board per test with the network manager's waits shortened;
// threads started by a test are stopped before the board goes away.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/command.h"
#include "platform/sim.h"
#include "src/Control/AppThread.h"
#include "src/Control/NetManager.h"
#include "tests/platform/board_fixture.h"

inline constexpr int kTestTimeDivisor = 20;

// One cell of "iwlist wlan0 scan" output.
inline std::string ScanCell(int n, const std::string& bssid, int channel, const std::string& quality,
                            const std::string& essid_line) {
  char head[64];
  std::snprintf(head, sizeof head, "          Cell %02d - Address: ", n);
  return head + bssid + "\n                    Channel:" + std::to_string(channel) +
         "\n                    Frequency:2.4 GHz (Channel " + std::to_string(channel) + ")\n" +
         "                    Quality=" + quality + "  Signal level=-40 dBm  \n" +
         "                    Encryption key:on\n                    " + essid_line + "\n";
}

struct NetTest : BoardTest {
  void SetUp() override {
    BoardTest::SetUp();
    sim_event_count();  // the first look at the board lays out its folders
    NetSetTimeDivisor(kTestTimeDivisor);
    ResetNetState();
  }

  // The manager's state is the process's: each test starts with it as a new
  // process has it.
  static void ResetNetState() {
    WiredMode = 0;
    NetMode = kNetModeStation;
    StationStatus = 0;
    std::lock_guard lock(gNet.mutex);
    gNet.ssid.clear();
    gNet.passwd.clear();
    std::fill(std::begin(gNet.ap_ssid), std::end(gNet.ap_ssid), 0);
    gNet.ap_ssid_len = 0;
    gNet.dhcp_done = false;
    gNet.cable_checks = 0;
    gNet.driver_loaded = false;
  }
  void TearDown() override {
    StopAppThreads();
    BoardTest::TearDown();
  }

  static std::vector<std::string> commands() { return events("cmd"); }

  static bool ran(const std::string& line) {
    auto cmds = commands();
    return std::find(cmds.begin(), cmds.end(), line) != cmds.end();
  }

  // Commands recorded from index from on that are one of lines, in order.
  static std::vector<std::string> ran_of(const std::vector<std::string>& lines, size_t from = 0) {
    std::vector<std::string> seen;
    auto cmds = commands();
    for (size_t i = from; i < cmds.size(); ++i)
      if (std::find(lines.begin(), lines.end(), cmds[i]) != lines.end()) seen.push_back(cmds[i]);
    return seen;
  }

  // Bytes written to the shift register, in order.
  static std::vector<uint8_t> shift_writes() {
    std::vector<uint8_t> bytes;
    for (const auto& t : events("hc595")) {
      unsigned v = 0;
      if (std::sscanf(t.c_str(), "write %x", &v) == 1) bytes.push_back(static_cast<uint8_t>(v));
    }
    return bytes;
  }

  // Polls pred every 10 ms for at most ms milliseconds.
  template <typename Pred>
  static bool eventually(Pred pred, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
};
