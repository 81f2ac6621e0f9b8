// Replay guard of the LAN channel: digests of the unit's own texts and of the
// DP commands taken, each kept for the window.
#include "zubo_iot_sdk/lpc_replay.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "zubo_base/uni_md5.h"

namespace {

void digest_of(std::string_view text, uint8_t out[16]) {
  UniMd5Ctx ctx;
  uni_md5_init(&ctx);
  uni_md5_update(&ctx, text.data(), static_cast<uint32_t>(text.size()));
  uni_md5_final(&ctx, out);
}

}  // namespace

bool LpcReplayGuard::Kept::has(const uint8_t digest[16], int64_t now) {
  std::erase_if(entries, [&](const Entry& e) { return e.until < now; });
  return std::any_of(entries.begin(), entries.end(),
                     [&](const Entry& e) { return memcmp(e.digest, digest, sizeof e.digest) == 0; });
}

void LpcReplayGuard::Kept::add(const uint8_t digest[16], int64_t until) {
  for (Entry& e : entries) {
    if (memcmp(e.digest, digest, sizeof e.digest) == 0) {
      e.until = std::max(e.until, until);
      return;
    }
  }
  // Only the unit and holders of the key add entries: a full list drops its
  // oldest, taken long before the newest.
  if (entries.size() == max) entries.pop_front();
  Entry e{{}, until};
  memcpy(e.digest, digest, sizeof e.digest);
  entries.push_back(e);
}

void LpcReplayGuard::sent(std::string_view text, uint32_t now, uint32_t window_s) {
  uint8_t d[16];
  digest_of(text, d);
  std::lock_guard lock(mutex_);
  sent_.add(d, int64_t{now} + window_s);
}

bool LpcReplayGuard::own(std::string_view text, uint32_t now) {
  uint8_t d[16];
  digest_of(text, d);
  std::lock_guard lock(mutex_);
  return sent_.has(d, now);
}

LpcReplayGuard::Verdict LpcReplayGuard::accept(std::string_view text, double t, uint32_t now, uint32_t window_s) {
  // Compared as doubles first: any number (1e300, infinity, -2^63) converts safely only once in range.
  if (!(std::fabs(t - now) <= window_s)) return kStale;
  const int64_t until = static_cast<int64_t>(t) + window_s;
  uint8_t d[16];
  digest_of(text, d);
  std::lock_guard lock(mutex_);
  if (sent_.has(d, now)) return kOwn;
  if (taken_.has(d, now)) return kRepeat;
  taken_.add(d, until);
  return kTaken;
}
