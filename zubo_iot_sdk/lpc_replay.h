#pragma once
// Replay guard of LAN DP commands: a command that carries its time "t" must be
// within a window of the device clock, and the same command text with the same
// "t" is taken once while it is inside that window.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>

class LpcReplayGuard {
 public:
  static constexpr size_t kMaxKept = 512;

  // true when the command (its whole decoded text and its "t") may run now; it is
  // remembered then.
  bool accept(std::string_view text, int64_t t, uint32_t now, uint32_t window_s);
  void clear();

 private:
  struct Seen {
    int64_t t;
    uint8_t digest[16];
  };
  std::mutex mutex_;
  std::deque<Seen> seen_;  // oldest first
};
