// Replay guard of LAN DP commands: a window on "t" and the digests of the
// commands taken inside it.
#include "zubo_iot_sdk/lpc_replay.h"

#include <algorithm>
#include <cstring>

#include "zubo_base/uni_md5.h"

bool LpcReplayGuard::accept(std::string_view text, int64_t t, uint32_t now, uint32_t window_s) {
  const int64_t diff = t - static_cast<int64_t>(now);
  if (diff > window_s || -diff > window_s) return false;
  Seen entry{t, {}};
  UniMd5Ctx ctx;
  uni_md5_init(&ctx);
  uni_md5_update(&ctx, text.data(), static_cast<uint32_t>(text.size()));
  uni_md5_final(&ctx, entry.digest);
  std::lock_guard lock(mutex_);
  // Entries whose "t" left the window can no longer be accepted again anyway.
  std::erase_if(seen_, [&](const Seen& s) { return s.t < static_cast<int64_t>(now) - window_s; });
  const bool again = std::any_of(seen_.begin(), seen_.end(), [&](const Seen& s) {
    return s.t == t && memcmp(s.digest, entry.digest, sizeof entry.digest) == 0;
  });
  if (again) return false;
  // A flood of distinct commands cannot grow the list without bound; a dropped
  // entry is one whose command was taken long before the newest.
  if (seen_.size() == kMaxKept) seen_.pop_front();
  seen_.push_back(entry);
  return true;
}

void LpcReplayGuard::clear() {
  std::lock_guard lock(mutex_);
  seen_.clear();
}
