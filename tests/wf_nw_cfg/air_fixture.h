#pragma once
// Fixture of the provisioning tests: a radio stand-in behind the WiFi facade
// whose capture thread hands queued frames to the sniffer callback (only those
// sent on the tuned channel), the phone's frames made by tools/air, and the
// finish calls the framework makes.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/hex.h"
#include "tests/support/tree_paths.h"
#include "tests/support/wait.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/wifi_intf.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/sys_timer.h"
#include "zubo_iot_sdk/wf_nw_cfg.h"

namespace air_test {

using Frame = std::vector<uint8_t>;

using zubo_test::to_hex;

inline std::string air_py() { return std::string("/usr/bin/python3 ") + ZUBO_SOURCE_DIR + "/tools/air/air.py"; }

// Frames of a tools/air frame file, radiotap header removed as the capture does.
inline std::vector<Frame> read_frames(const std::string& path) {
  std::vector<Frame> out;
  std::ifstream in(path, std::ios::binary);
  uint8_t len[2];
  while (in.read(reinterpret_cast<char*>(len), 2)) {
    Frame rec(static_cast<size_t>(len[0] | len[1] << 8));
    if (!in.read(reinterpret_cast<char*>(rec.data()), static_cast<std::streamsize>(rec.size()))) break;
    const size_t rt = rec.size() >= 4 ? static_cast<size_t>(rec[2] | rec[3] << 8) : rec.size();
    if (rt < rec.size()) out.emplace_back(rec.begin() + static_cast<long>(rt), rec.end());
  }
  return out;
}

// The phone's credentials; texts go to tools/air as hex, so any byte passes.
struct Creds {
  std::string ssid;
  std::string passwd;
  std::string token;
};

// tools/air frames for one method with extra options (no shell metacharacters).
inline std::vector<Frame> air_frames(const std::string& method, const Creds& c, const std::string& opts = "") {
  const std::string out = testing::TempDir() + "air_" + std::to_string(getpid()) + ".bin";
  std::string cmd = air_py() + " frames --method " + method + " --ssid-hex '" + to_hex(c.ssid) + "' --passwd-hex '" +
                    to_hex(c.passwd) + "' --token-hex '" + to_hex(c.token) + "' --out " + out + " " + opts;
  int status = 0;
  zubo_test::command_output(cmd, &status);
  EXPECT_EQ(status, 0) << cmd;
  auto frames = read_frames(out);
  std::remove(out.c_str());
  return frames;
}

// ---- Radio stand-in ----

struct Heard {
  Frame frame;
  uint8_t channel;  // 0: heard on every channel
};

struct Radio {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Heard> queue;
  std::vector<Heard> loop;  // replayed while the sniffer runs, when set
  size_t loop_pos = 0;
  SnifferCallback cb = nullptr;
  std::atomic<bool> on{false};
  std::thread capture;
  std::vector<int> tuned;  // every channel set, in order
  std::vector<int> modes;
  std::atomic<int> channel{1};
  std::vector<ApInfo> aps;
  std::atomic<int> scans{0};
  std::atomic<uint64_t> delivered{0};
  std::atomic<int> frame_gap_us{0};
};

inline Radio& radio() {
  static Radio r;
  return r;
}

inline void capture_loop() {
  Radio& r = radio();
  std::unique_lock lock(r.m);
  while (r.on) {
    if (r.queue.empty() && !r.loop.empty()) {
      r.queue.push_back(r.loop[r.loop_pos]);
      r.loop_pos = (r.loop_pos + 1) % r.loop.size();
    }
    if (r.queue.empty()) {
      r.cv.wait(lock);
      continue;
    }
    Heard h = std::move(r.queue.front());
    r.queue.pop_front();
    const SnifferCallback cb = r.cb;
    lock.unlock();
    if (h.channel == 0 || h.channel == r.channel.load()) {
      cb(h.frame.data(), static_cast<uint16_t>(h.frame.size()));
      ++r.delivered;
    }
    if (r.frame_gap_us.load() > 0) std::this_thread::sleep_for(std::chrono::microseconds(r.frame_gap_us.load()));
    lock.lock();
  }
}

inline int radio_sniffer_set(bool en, SnifferCallback cb) {
  Radio& r = radio();
  std::unique_lock lock(r.m);
  if (en == r.on) return 0;
  if (en) {
    r.cb = cb;
    r.on = true;
    r.capture = std::thread(capture_loop);
    return 0;
  }
  r.on = false;
  r.cv.notify_all();
  std::thread t = std::move(r.capture);
  lock.unlock();
  t.join();
  return 0;
}

inline const WfHooks kRadioHooks = {
    [](ApInfo** aps, uint32_t* num) {
      Radio& r = radio();
      std::lock_guard lock(r.m);
      ++r.scans;
      if (r.aps.empty()) return -1;
      *aps = new ApInfo[r.aps.size()];
      std::memcpy(*aps, r.aps.data(), r.aps.size() * sizeof(ApInfo));
      *num = static_cast<uint32_t>(r.aps.size());
      return 0;
    },
    [](const char*, ApInfo**) { return -1; },
    [](ApInfo* ap) {
      delete[] ap;
      return 0;
    },
    [](uint8_t chan) {
      Radio& r = radio();
      std::lock_guard lock(r.m);
      r.tuned.push_back(chan);
      r.channel.store(chan);
      return 0;
    },
    [](uint8_t* chan) {
      *chan = static_cast<uint8_t>(radio().channel.load());
      return 0;
    },
    radio_sniffer_set,
    [](int, NwIp*) { return -1; },
    [](int, NwMac*) { return -1; },
    [](int, const NwMac*) { return 0; },
    [](WfWorkMode mode) {
      Radio& r = radio();
      std::lock_guard lock(r.m);
      r.modes.push_back(mode);
      return 0;
    },
    [](WfWorkMode* mode) {
      *mode = WWM_STATION;
      return 0;
    },
    [](const char*, const char*) { return 0; },
    []() { return 0; },
    [](int8_t*) { return 0; },
    [](int*) { return 0; },
    [](const WfApCfg*) { return 0; },
    []() { return 0; },
    [](const char*) { return 0; },
};

inline ApInfo ap(uint8_t channel, uint8_t last) {
  ApInfo a{};
  a.channel = channel;
  const uint8_t b[6] = {0x02, 0x00, 0x00, 0x00, 0x0a, last};
  std::memcpy(a.bssid, b, 6);
  return a;
}

// ---- Finish calls ----

struct Finish {
  int type;
  WfNwCfgResult result;
};

struct Finishes {
  std::mutex m;
  std::vector<Finish> calls;
};

inline Finishes& finishes() {
  static Finishes f;
  return f;
}

inline void on_finish(int type, const WfNwCfgResult* r) {
  std::lock_guard lock(finishes().m);
  finishes().calls.push_back({type, *r});
}

inline std::vector<Finish> finish_calls() {
  std::lock_guard lock(finishes().m);
  return finishes().calls;
}

inline std::vector<int> tuned() {
  std::lock_guard lock(radio().m);
  return radio().tuned;
}

// Each test case runs in a process of its own: the runtime starts once.
class AirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uni_log_create_manage(LOG_LEVEL_ERR, 1024, nullptr);
    ASSERT_EQ(system_timer_init(), 0);
    ASSERT_EQ(cmmod_init(), 0);
    wf_register_hooks(&kRadioHooks);
  }
  void TearDown() override {
    wf_nw_cfg_stop();
    wf_register_hooks(nullptr);
  }

  // Queues frames heard on every channel (channel 0) or on one.
  static void hear(const std::vector<Frame>& frames, uint8_t channel = 0) {
    Radio& r = radio();
    std::lock_guard lock(r.m);
    for (const Frame& f : frames) r.queue.push_back({f, channel});
    r.cv.notify_all();
  }

  // Replays frames on one channel for as long as the sniffer runs.
  static void hear_looped(const std::vector<Frame>& frames, uint8_t channel) {
    Radio& r = radio();
    std::lock_guard lock(r.m);
    for (const Frame& f : frames) r.loop.push_back({f, channel});
    r.cv.notify_all();
  }

  // Frames still queued from an earlier run are not heard by the next one.
  static void forget_air() {
    Radio& r = radio();
    std::lock_guard lock(r.m);
    r.queue.clear();
    r.loop.clear();
    r.loop_pos = 0;
  }

  static bool queue_drained(int ms = 10000) {
    return zubo_test::wait_for(
        [] {
          Radio& r = radio();
          std::lock_guard lock(r.m);
          return r.queue.empty();
        },
        ms);
  }
};

}  // namespace air_test
