/*
 * Rejects replayed sequence numbers per source while the time check is on. A window of five
 * sources keeps each one's last accepted number, and a new source beyond five replaces entries in
 * turn from slot 0.
 */
#include "zubo_iot_sdk/mqc_seq.h"

#include <array>
#include <atomic>
#include <mutex>

namespace {

constexpr uint8_t kWindow = 5;

struct SeqEntry {
  uint32_t source;
  uint32_t last;
};

struct SeqWindow {
  std::mutex lock;
  std::array<SeqEntry, kWindow> entries{};
  uint8_t used = 0;
  uint8_t next = 0;  // entry overwritten by the next new source once all are used
};

std::atomic<bool> g_time_check{false};
SeqWindow g_window;

}  // namespace

void mqc_seq_set_time_check(bool on) { g_time_check.store(on); }

int mqc_seq_check(uint32_t source, uint32_t seq) {
  if (!g_time_check.load() || source == 0) return 0;
  std::lock_guard guard(g_window.lock);
  for (uint8_t i = 0; i < g_window.used; ++i) {
    SeqEntry& e = g_window.entries[i];
    if (e.source != source) continue;
    // Equal or lower numbers fail: after 7 is accepted, a second 7 is refused.
    if (e.last >= seq) return MQC_SEQ_ERR_REPLAY;
    e.last = seq;
    return 0;
  }
  uint8_t slot = g_window.used;
  if (g_window.used < kWindow) {
    ++g_window.used;
  } else {
    // An evicted source is treated as new on its next message, so any number is accepted for it.
    slot = g_window.next;
    g_window.next = static_cast<uint8_t>((g_window.next + 1) % kWindow);
  }
  g_window.entries[slot] = {source, seq};
  return 0;
}
