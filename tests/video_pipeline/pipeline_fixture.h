#pragma once
// The video pipeline as the program starts it, on the simulated camera and
// decoder, with ring-buffer channels 0 and 1 behind the frame put and
// recording stand-ins for call control, the OSD, the analysis and the card.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim.h"
#include "src/Media/video_pipeline.h"

// Call control, the OSD, the analysis and the card as the pipeline sees them.
struct Neighbours {
  static inline std::atomic<uint16_t> idrTimer{kVideoTimerStopped};
  static inline std::atomic<bool> online{true};
  static inline std::atomic<bool> videoActive{true};
  static inline std::atomic<uint16_t> pictureDuration{kVideoTimerStopped};
  static inline std::atomic<int> captureWindow{-1};
  static inline std::atomic<int> picturesReshown{0};
  static inline std::atomic<int> picturesHidden{0};
  static inline std::atomic<int> analysisStopped{0};

  struct Put {
    int channel;
    uint32_t type;
    uint32_t size;
    int appendResult;
    std::chrono::steady_clock::time_point at;
  };
  static inline std::mutex putMutex;
  static inline std::vector<Put> puts;
  static std::vector<Put> taken(int channel);
  // Pipeline builds (each ends by arming the analysis delay) and when the n-th happened.
  static inline std::vector<std::chrono::steady_clock::time_point> buildTimes;
  static size_t builds();
  static std::chrono::steady_clock::time_point build(size_t n);

  static void install();
};

// A reader of one ring-buffer channel in its own user slot: the bytes of every
// frame it read, and their types.
class RingReader {
 public:
  RingReader(int channel, int user);
  ~RingReader();
  void stop();
  std::vector<uint8_t> bytes() const;
  std::vector<uint32_t> types() const;

 private:
  void run();
  int channel_;
  int user_;
  std::atomic<bool> run_{true};
  mutable std::mutex mutex_;
  std::vector<uint8_t> bytes_;
  std::vector<uint32_t> types_;
  std::thread thread_;
};

class VideoPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Media start as the program does it: SysInit, SetVideoDynamicsInfo(0), VideoInit.
  void start();
  // Waits up to timeout_ms for pred; true when it held.
  template <class Pred>
  static bool wait_for(Pred pred, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }
  std::string board(const std::string& path) const { return dir_ + path; }
  // Inode of the snapshot file, 0 while there is none: each capture renames a new file into place.
  ino_t snapshot_inode() const;
  std::string write_dump(const std::string& name, const std::vector<uint8_t>& bytes) const;

  std::string dir_;
  bool started_ = false;
};

// Frames put into a channel since `since`.
size_t puts_since(int channel, std::chrono::steady_clock::time_point since);
