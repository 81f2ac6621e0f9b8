#pragma once
// Replay guard of the LAN channel. It keeps the digests of two kinds of texts
// for a window: the texts the unit itself sent under the local key (answers,
// DP reports, camera signalling), which are never taken as a command, and the
// DP commands already taken, which are taken once. A command's time "t" must
// lie within the window of the device clock. Only the unit's own output and
// commands that decrypted under the local key add entries, so no party without
// the key can push the others out.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>

class LpcReplayGuard {
 public:
  static constexpr size_t kMaxTaken = 512;
  static constexpr size_t kMaxSent = 4 * kMaxTaken;

  enum Verdict { kTaken, kOwn, kRepeat, kStale };

  // A text the unit sent at now: refused as a command until the window passed.
  void sent(std::string_view text, uint32_t now, uint32_t window_s);
  // Whether text is one the unit sent within the window.
  bool own(std::string_view text, uint32_t now);
  // The verdict on a DP command (its whole decoded text and its "t"); a taken
  // command is remembered.
  Verdict accept(std::string_view text, double t, uint32_t now, uint32_t window_s);

 private:
  struct Entry {
    uint8_t digest[16];
    int64_t until;  // device seconds after which it may go
  };
  struct Kept {
    std::deque<Entry> entries;  // oldest first
    size_t max;
    bool has(const uint8_t digest[16], int64_t now);
    void add(const uint8_t digest[16], int64_t until);
  };
  std::mutex mutex_;
  Kept sent_{{}, kMaxSent};
  Kept taken_{{}, kMaxTaken};
};
