// KCP engine: segment codec, input, flush and the buffer-backed send/receive paths.
#include "p2p/src/kcp/ikcp.h"

#include <time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "p2p/src/zubo_log.h"
#include "platform/board_root.h"

#define ZUBO_P2P_LOG_SOURCE "src/ikcp"

namespace {

// Upper bound for rx_rto in update_rtt.
constexpr uint32_t kRtoMax = 60000;
constexpr uint32_t kAckDelay = 100;      // acknowledgements wait this long to be batched
// At most 31 segments are transmitted per ikcp_flush; the rest of snd_buf waits for the next
// flush.
constexpr int kMaxSendsPerFlush = 31;
// While the peer shows a zero window, probes are spaced 500, 750, 1125, 1687, then 2000 ms apart,
// growing by half up to kProbeLimit.
constexpr uint32_t kProbeInit = 500;
constexpr uint32_t kProbeLimit = 2000;
// ikcp_send refuses, with -2, a message that needs more than 199 mss-sized segments.
constexpr int kMaxFragments = 199;       // copying send
// Only a conversation with this id writes the debug trace files.
constexpr uint32_t kTraceConv = 0xFFFFFFFFu;
// klog lines longer than this are cut by vsnprintf.
constexpr int kLogLine = 1032;

// Used only for copied segments (seg_new_copied, seg_free). The scratch buffer, ack list and
// pacing block use plain malloc, realloc and calloc.
void* (*g_malloc)(size_t) = malloc;
void (*g_free)(void*) = free;

// ---- byte order ----------------------------------------------------------
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// ---- intrusive lists -------------------------------------------------------
void list_init(ikcp_list* l) { l->next = l->prev = l; }
bool list_empty(const ikcp_list* l) { return l->next == l; }
void list_del(ikcp_list* n) {
  n->prev->next = n->next;
  n->next->prev = n->prev;
  // The removed node is linked to itself, so list_empty on it is true and a second removal changes
  // nothing.
  n->next = n->prev = n;
}
void list_add_after(ikcp_list* n, ikcp_list* where) {
  n->prev = where;
  n->next = where->next;
  where->next->prev = n;
  where->next = n;
}
// Inserting after head->prev puts the node just before the head, at the tail.
void list_add_tail(ikcp_list* n, ikcp_list* head) { list_add_after(n, head->prev); }
// Valid only while node is the first member of ikcp_seg, since the list node's address is taken as
// the segment's.
ikcp_seg* seg_of(ikcp_list* n) { return reinterpret_cast<ikcp_seg*>(n); }

// Wrap-safe ordering of sequence numbers and times: diff(1, 0xFFFFFFFF) is 2, so 1 counts as
// later.
int32_t diff(uint32_t later, uint32_t earlier) { return static_cast<int32_t>(later - earlier); }

// ---- buffers ---------------------------------------------------------------
char* mb_data(zubo_p2p_mbuf* b) { return reinterpret_cast<char*>(b->data); }

// Payload of a segment on the send side (behind its in-place header) or the receive side.
char* snd_payload(ikcp_seg* s) { return reinterpret_cast<char*>(s) + (s->buf ? IKCP_HEADROOM : IKCP_SEG_ROOM); }
char* rcv_payload(ikcp_seg* s) { return reinterpret_cast<char*>(s) + IKCP_SEG_ROOM; }

// Flag bit 1 means the segment was built inside its mbuf, so freeing the mbuf frees both.
// Otherwise the segment was placement-new'd on g_malloc memory and is destroyed and freed that
// way.
void seg_free(ikcp_seg* s) {
  if (s->flags & 1) {
    zubo_p2p_mbuf_free(s->buf);
  } else {
    s->~ikcp_seg();
    g_free(s);
  }
}

// capacity is the payload room after the segment record; returns null when allocation fails.
ikcp_seg* seg_new_copied(int capacity) {
  void* mem = g_malloc(static_cast<size_t>(IKCP_SEG_ROOM + capacity));
  return mem ? new (mem) ikcp_seg{} : nullptr;
}

void free_list(ikcp_list* head) {
  while (!list_empty(head)) {
    ikcp_seg* s = seg_of(head->next);
    list_del(&s->node);
    seg_free(s);
  }
}

// Gives n read segments' places in the receive window back; their blocks are
// already freed, so a segment the window admits once the peer hears of the room
// finds a block (one refused for want of a block is never resent over a relay that
// lost nothing). Asks to tell the peer when the window was full. Under rcv_lock.
void release_rcv_slots(ikcp_cb* kcp, uint32_t n) {
  // The check runs before the decrement, so a window that was full when the reader took data
  // triggers a WINS at the next flush. With rcv_wnd 200 and 200 queued, the flag is set and the
  // count drops to 199.
  if (n == 0) return;
  if (kcp->nrcv_que.load() >= kcp->rcv_wnd) kcp->probe |= IKCP_ASK_TELL;
  kcp->nrcv_que -= n;
}

// ---- engine log and debug traces ------------------------------------------
bool log_on(const ikcp_cb* kcp, uint32_t mask) { return (kcp->logmask & mask) && kcp->writelog; }

__attribute__((format(printf, 3, 4))) void klog(ikcp_cb* kcp, uint32_t mask, const char* fmt, ...) {
  if (!log_on(kcp, mask)) return;
  char line[kLogLine];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  kcp->writelog(line, kcp, kcp->user);
}

// Indices into g_traces; the order must match its rows.
enum Trace { kInvXmit, kPktRecv, kPktSend, kAckRecv, kAckSend, kTraceCount };
struct TraceFile {
  const char* name;
  const char* header;
  FILE* f;
};
TraceFile g_traces[kTraceCount] = {
    {"ikcp_invxmit", "no, late, advance\n", nullptr},
    {"ikcp_pkt_recv", "time, no, times\n", nullptr},
    {"ikcp_pkt_send", "time, no, num, fast\n", nullptr},
    {"ikcp_ack_recv", "time, no\n", nullptr},
    {"ikcp_ack_send", "time, no\n", nullptr},
};
std::mutex g_trace_lock;

// One row of a debug trace; only the debug conversation writes them.
__attribute__((format(printf, 3, 4))) void trace(const ikcp_cb* kcp, Trace which, const char* fmt, ...) {
  if (kcp->conv != kTraceConv) return;
  std::lock_guard<std::mutex> lock(g_trace_lock);
  TraceFile& t = g_traces[which];
  if (!t.f) {
    char stamp[16];
    const time_t now = time(nullptr);
    struct tm tm_now;
    localtime_r(&now, &tm_now);
    strftime(stamp, sizeof stamp, "%H-%M-%S", &tm_now);
    char path[128];
    snprintf(path, sizeof path, "/mnt/sdcard/%s.%s.txt", t.name, stamp);
    t.f = plat_fopen(path, "a");
    if (!t.f) return;
    fputs(t.header, t.f);
  }
  va_list ap;
  va_start(ap, fmt);
  vfprintf(t.f, fmt, ap);
  va_end(ap);
  fflush(t.f);
}

struct Stamp {
  unsigned long sec, nsec;
};
// Realtime clock, used only to stamp trace rows.
Stamp stamp_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<unsigned long>(ts.tv_sec), static_cast<unsigned long>(ts.tv_nsec)};
}
// Checks the conversation before reading the clock and prefixes each row with seconds.nanoseconds.
#define TRACE_TIMED(kcp, which, fmt, ...)                                               \
  do {                                                                                \
    if ((kcp)->conv == kTraceConv) {                                                  \
      const Stamp st = stamp_now();                                                   \
      trace(kcp, which, "%lu.%09lu, " fmt, st.sec, st.nsec, __VA_ARGS__);             \
    }                                                                                 \
  } while (0)

// ---- output ---------------------------------------------------------------
// Every datagram carries rcv_nxt as its una, so one that left tells the peer all a
// pending una-ack would. One the output refused told the peer nothing: the una-ack
// stays due (a resend held back from a transport must not swallow it, or the
// peer, whose own resends may be held back the same way, waits for ever).
void output(ikcp_cb* kcp, const char* data, int len) {
  // A return of zero or more from the output callback counts as sent. A zero-length call sends
  // nothing and leaves the una-ack due.
  ZUBO_P2P_ASSERT(kcp->output);
  klog(kcp, IKCP_LOG_OUTPUT, "[RO] %ld bytes", static_cast<long>(len));
  if (len > 0 && kcp->output(data, len, kcp, kcp->user) >= 0) kcp->una_ack_pending = 0;
}

// Free receive slots, or 0 once the queue reaches the window: rcv_wnd 200 with 150 queued gives
// 50.
uint32_t wnd_unused(const ikcp_cb* kcp) {
  const uint32_t q = kcp->nrcv_que.load();
  return q < kcp->rcv_wnd ? kcp->rcv_wnd - q : 0;
}

// Appends a control header (no payload) to the scratch buffer at *fill, sending first when full.
void put_ctrl(ikcp_cb* kcp, int* fill, uint8_t cmd, uint32_t wnd, uint32_t ts, uint32_t sn) {
  // Sends the scratch buffer before a header would overflow mtu. Every control header carries una
  // = rcv_nxt, length 0 and the window clipped to 16 bits.
  if (*fill + IKCP_OVERHEAD > static_cast<int>(kcp->mtu)) {
    output(kcp, kcp->buffer, *fill);
    *fill = 0;
  }
  const ikcp_header h{kcp->conv, cmd, 0, static_cast<uint16_t>(std::min<uint32_t>(wnd, 0xFFFF)), ts, sn, kcp->rcv_nxt, 0};
  ikcp_encode_header(h, reinterpret_cast<uint8_t*>(kcp->buffer) + *fill);
  *fill += IKCP_OVERHEAD;
}

// Packs every listed acknowledgement into as few mtu-sized datagrams as fit, then empties the
// list. All of them carry the same free-window value.
void send_acklist(ikcp_cb* kcp) {
  const uint32_t wnd = wnd_unused(kcp);
  int fill = 0;
  for (uint32_t i = 0; i < kcp->ackcount; ++i) {
    const ikcp_ack& a = kcp->acklist[i];
    // An entry below rcv_nxt is skipped because the una on every header already tells the peer
    // about it.
    if (diff(a.sn, kcp->rcv_nxt) < 0) continue;
    put_ctrl(kcp, &fill, IKCP_CMD_ACK, wnd, a.ts, a.sn);
    klog(kcp, IKCP_LOG_OUT_ACK, "[RO] [ACK] sn=%lu, una=%lu, wnd=%lu", static_cast<unsigned long>(a.sn),
         static_cast<unsigned long>(kcp->rcv_nxt), static_cast<unsigned long>(wnd));
    TRACE_TIMED(kcp, kAckSend, "%d\n", -static_cast<int>(a.sn));
  }
  output(kcp, kcp->buffer, fill);
  kcp->ackcount = 0;
}

void send_una_ack(ikcp_cb* kcp) {
  int fill = 0;
  // Acknowledges rcv_nxt - 1 and echoes the ts of the first late segment. The header's una =
  // rcv_nxt also lets the peer drop everything below it.
  put_ctrl(kcp, &fill, IKCP_CMD_ACK, wnd_unused(kcp), kcp->una_ack_ts, kcp->rcv_nxt - 1);
  output(kcp, kcp->buffer, fill);
  kcp->una_ack_pending = 0;
  TRACE_TIMED(kcp, kAckSend, "%d\n", static_cast<int>(kcp->rcv_nxt));
}

// Queues an acknowledgement. One below rcv_nxt becomes the una-ack; the list is
// bounded so that replayed segments cannot grow it.
void ack_push(ikcp_cb* kcp, uint32_t sn, uint32_t ts) {
  // A late segment, one below rcv_nxt, only arms the single una-ack. The first one keeps its time
  // and ts until the una-ack is sent.
  if (diff(sn, kcp->rcv_nxt) < 0) {
    if (!kcp->una_ack_pending) {
      kcp->una_ack_pending = 1;
      kcp->una_ack_time = kcp->current;
      kcp->una_ack_ts = ts;
    }
    return;
  }
  // Grows to the next power of two, at least 8: at 8 entries, a ninth makes the block 16.
  if (kcp->ackcount + 1 > kcp->ackblock) {
    uint32_t block = 8;
    while (block < kcp->ackcount + 1) block <<= 1;
    auto* acklist = static_cast<ikcp_ack*>(realloc(kcp->acklist, block * sizeof(ikcp_ack)));
    ZUBO_P2P_ASSERT(acklist != ((void *)0));
    kcp->acklist = acklist;
    kcp->ackblock = block;
  }
  // Time of the oldest queued ack; ikcp_flush sends the list once it is older than kAckDelay.
  if (kcp->ackcount == 0) kcp->ack_time = kcp->current;
  kcp->acklist[kcp->ackcount++] = {sn, ts};
  // With rcv_wnd 200 the list is sent at once when it reaches 400 entries, without waiting for the
  // delay.
  if (kcp->ackcount >= 2 * kcp->rcv_wnd) send_acklist(kcp);
}

// Writes a segment's header and transmits it: in place for buffer-backed segments,
// packed into the scratch buffer at *fill for copied ones.
void transmit(ikcp_cb* kcp, ikcp_seg* s, uint32_t wnd, int* fill) {
  // Every transmission refreshes ts, window and una and counts one more xmit. A buffer-backed
  // segment goes out alone, straight from its mbuf. A copied one is packed into the scratch
  // buffer, which is sent first if the segment would overflow mtu.
  s->ts = kcp->current;
  s->wnd = static_cast<uint16_t>(std::min<uint32_t>(wnd, 0xFFFF));
  s->una = kcp->rcv_nxt;
  s->xmit++;
  const ikcp_header h{kcp->conv, s->cmd, s->frg, s->wnd, s->ts, s->sn, s->una, s->len};
  klog(kcp, IKCP_LOG_OUT_DATA, "[RO] sn=%lu una=%lu ts=%lu wnd=%lu xmit=%lu", static_cast<unsigned long>(s->sn),
       static_cast<unsigned long>(s->una), static_cast<unsigned long>(s->ts), static_cast<unsigned long>(s->wnd),
       static_cast<unsigned long>(s->xmit));
  if (s->flags & 1) {
    // The header is written at IKCP_SEG_ROOM, just in front of the payload at IKCP_HEADROOM, so
    // header and payload form one contiguous datagram.
    char* hdr = reinterpret_cast<char*>(s) + IKCP_SEG_ROOM;
    ikcp_encode_header(h, reinterpret_cast<uint8_t*>(hdr));
    output(kcp, hdr, IKCP_OVERHEAD + static_cast<int>(s->len));
    return;
  }
  const int need = IKCP_OVERHEAD + static_cast<int>(s->len);
  if (*fill + need > static_cast<int>(kcp->mtu)) {
    output(kcp, kcp->buffer, *fill);
    *fill = 0;
  }
  ikcp_encode_header(h, reinterpret_cast<uint8_t*>(kcp->buffer) + *fill);
  memcpy(kcp->buffer + *fill + IKCP_OVERHEAD, snd_payload(s), s->len);
  *fill += need;
  // For copied segments, reaching dead_link transmissions (20 by default) sets state -1.
  if (s->xmit >= kcp->dead_link) kcp->state = -1;
}

// Removes a segment that the peer has acknowledged.
void snd_buf_remove(ikcp_cb* kcp, ikcp_seg* s) {
  list_del(&s->node);
  // Keeps the byte and segment counts of snd_buf in step with its list.
  kcp->wait_snd_bytes -= s->len;
  kcp->nsnd_buf--;
  seg_free(s);
}

void shrink_buf(ikcp_cb* kcp) {
  // snd_una is the oldest unacknowledged sn, or snd_nxt when nothing is outstanding.
  kcp->snd_una = list_empty(&kcp->snd_buf) ? kcp->snd_nxt : seg_of(kcp->snd_buf.next)->sn;
}

void update_rtt(ikcp_cb* kcp, int32_t rtt) {
  // The first sample sets srtt = rtt and rttval = 2·rtt. For rtt 100 with interval 100 that gives
  // rto = 100 + max(100, 200) = 300. A later sample of 140 gives delta 40, rttval 200 + 40 − 50 =
  // 190, srtt (800 + 40) / 8 = 105, so rto is 295. The result is clamped to [rx_minrto, 60000].
  if (kcp->rx_srtt == 0) {
    kcp->rx_srtt = rtt;
    kcp->rx_rttval = 2 * rtt;
  } else {
    const int32_t delta = rtt - kcp->rx_srtt;
    if (delta >= 0) {
      kcp->rx_rttval += delta - kcp->rx_rttval / 4;
    } else {
      // When the sample falls, only a drop larger than rttval/4 changes rttval, and only by an
      // eighth of the excess. A smaller drop lowers rttval by the full difference, since m is then
      // negative.
      int32_t m = -delta - kcp->rx_rttval / 4;
      if (m > 0) m >>= 3;
      kcp->rx_rttval += m;
    }
    kcp->rx_srtt = std::max((8 * kcp->rx_srtt + delta) / 8, 1);
  }
  const int32_t rto = kcp->rx_srtt + std::max<int32_t>(static_cast<int32_t>(kcp->interval), kcp->rx_rttval);
  kcp->rx_rto = std::clamp<int32_t>(rto, kcp->rx_minrto, static_cast<int32_t>(kRtoMax));
  klog(kcp, IKCP_LOG_RTT, "update ack kcp conv %d srtt %d rto %d ", static_cast<int>(kcp->conv), kcp->rx_srtt,
       kcp->rx_rto);
}

// Samples gathered over one input; the first of each kind counts.
struct Samples {
  bool has_una = false, has_once = false, has_ooo = false;
  int32_t una = 0, once = 0, ooo = 0;
};

// Cumulative acknowledgement: everything below una has arrived. Returns the segments removed.
uint32_t parse_una(ikcp_cb* kcp, uint32_t una, Samples* smp) {
  uint32_t removed = 0;
  bool resent = false;
  int32_t first = 0;
  while (!list_empty(&kcp->snd_buf)) {
    ikcp_seg* s = seg_of(kcp->snd_buf.next);
    if (diff(una, s->sn) <= 0) break;
    if (removed == 0) first = diff(kcp->current, s->ts);
    if (s->xmit > 1) resent = true;
    snd_buf_remove(kcp, s);
    ++removed;
  }
  if (removed) {
    klog(kcp, IKCP_LOG_INPUT, "kcp parse una kcp wait_snd_bytes %d\n", static_cast<int>(kcp->wait_snd_bytes.load()));
    if (!resent && !smp->has_una) {
      smp->has_una = true;
      smp->una = first;
    }
  }
  shrink_buf(kcp);
  return removed;
}

// Selective acknowledgement of sn; segments before it sent only once go again at once.
uint32_t parse_ack(ikcp_cb* kcp, uint32_t sn, Samples* smp) {
  // Acks outside [snd_una, snd_nxt) change nothing.
  if (diff(sn, kcp->snd_una) < 0 || diff(sn, kcp->snd_nxt) >= 0) return 0;
  uint32_t removed = 0;
  int fill = 0;
  const uint32_t wnd = wnd_unused(kcp);
  for (ikcp_list* p = kcp->snd_buf.next; p != &kcp->snd_buf;) {
    ikcp_seg* s = seg_of(p);
    p = p->next;
    if (s->sn == sn) {
      if (s->xmit == 1 && !smp->has_once) {
        smp->has_once = true;
        smp->once = diff(kcp->current, s->ts);
      }
      snd_buf_remove(kcp, s);
      removed = 1;
      break;
    }
    if (diff(sn, s->sn) < 0) break;
    // Segments older than the acked sn are resent when xmit is 1, 5, 9 and so on, due again one
    // srtt later. A segment sent once goes again on the first later ack, then waits until it has
    // been sent five times.
    if (s->xmit % 4 == 1) {
      s->resendts = kcp->current + static_cast<uint32_t>(kcp->rx_srtt);
      transmit(kcp, s, wnd, &fill);
      TRACE_TIMED(kcp, kPktSend, "%d, %d, %d\n", static_cast<int>(s->sn), 0, 1);
    }
  }
  // Sends the packed early resends; with none, fill is 0 and nothing goes out.
  output(kcp, kcp->buffer, fill);
  klog(kcp, IKCP_LOG_IN_ACK, "kcp parse ack kcp wait_snd_bytes %d\n", static_cast<int>(kcp->wait_snd_bytes.load()));
  shrink_buf(kcp);
  return removed;
}

// Stores a new in-window PUSH; the result of the parse-data step.
int parse_data(ikcp_cb* kcp, ikcp_seg* seg, const char* payload) {
  ikcp_list* pos = kcp->rcv_buf.prev;
  for (; pos != &kcp->rcv_buf; pos = pos->prev) {
    ikcp_seg* s = seg_of(pos);
    if (s->sn == seg->sn) {
      klog(kcp, IKCP_LOG_DROP, "[RI] [REPEAT] sn=%lu nxt=%lu", static_cast<unsigned long>(seg->sn),
           static_cast<unsigned long>(kcp->rcv_nxt));
      trace(kcp, kInvXmit, "%d, %d, %d\n", static_cast<int>(seg->sn), 0, 1);
      ack_push(kcp, seg->sn, seg->ts);
      seg_free(seg);
      return 0;
    }
    // The first older sn stops the search, so the new segment goes right after pos.
    if (diff(seg->sn, s->sn) > 0) break;
  }

  char* dst = rcv_payload(seg);
  if (kcp->pkt_process) {
    const int n = kcp->pkt_process(kcp->user, payload, static_cast<int>(seg->len), dst);
    // The hook's result must lie in [0, len]. The mbuf is then trimmed by the difference, so len
    // becomes the processed size.
    if (n < 0 || n > static_cast<int>(seg->len)) {
      // Nothing usable was stored: the peer must send it again.
      klog(kcp, IKCP_LOG_DROP, "[RI] [DROP] sn=%lu nxt=%lu wnd=%lu", static_cast<unsigned long>(seg->sn),
           static_cast<unsigned long>(kcp->rcv_nxt), static_cast<unsigned long>(kcp->rcv_wnd));
      seg_free(seg);
      return -1;
    }
    zubo_p2p_mbuf_trim_tail(seg->buf, static_cast<int>(seg->len) - n);
    seg->len = static_cast<uint32_t>(n);
  } else {
    memcpy(dst, payload, seg->len);
  }
  seg->read_off = 0;
  // Once queued the segment is the reader's, who may free it at once.
  const uint32_t sn = seg->sn, ts = seg->ts, len = seg->len;
  list_add_after(&seg->node, pos);
  kcp->nrcv_buf++;
  klog(kcp, IKCP_LOG_IN_DATA, "[RI] [DATA] a new pkt sn=%lu", static_cast<unsigned long>(sn));

  int moved = 0;
  bool was_empty;
  {
    std::lock_guard<std::mutex> lock(kcp->rcv_lock);
    was_empty = list_empty(&kcp->rcv_queue);
    while (!list_empty(&kcp->rcv_buf)) {
      ikcp_seg* s = seg_of(kcp->rcv_buf.next);
      // Only an unbroken run from rcv_nxt moves. With rcv_nxt 10 and 10, 11, 13 buffered, 10 and
      // 11 move, rcv_nxt becomes 12 and 13 waits.
      if (s->sn != kcp->rcv_nxt) break;
      list_del(&s->node);
      list_add_tail(&s->node, &kcp->rcv_queue);
      kcp->rcv_nxt++;
      kcp->nrcv_buf--;
      kcp->nrcv_que++;
      kcp->wait_rcv_bytes += s->len;
      ++moved;
    }
  }
  klog(kcp, IKCP_LOG_INPUT, "kcp parse data kcp wait_rcv_bytes %d seg->len %d sn=%lu rcvnxt=%lu\n",
       static_cast<int>(kcp->wait_rcv_bytes.load()), static_cast<int>(len), static_cast<unsigned long>(sn),
       static_cast<unsigned long>(kcp->rcv_nxt));
  // If this segment just moved to the queue, its sn is now below rcv_nxt, so ack_push arms the
  // una-ack instead of listing it.
  ack_push(kcp, sn, ts);
  return (moved > 0 || was_empty) ? 1 : 0;
}

// A PUSH from the wire: dropped, acknowledged or stored.
int input_push(ikcp_cb* kcp, const ikcp_header& h, const char* payload) {
  klog(kcp, IKCP_LOG_IN_DATA, "input psh: sn=%lu ts=%lu nxt=%lu rcvwnd=%lu", static_cast<unsigned long>(h.sn),
       static_cast<unsigned long>(h.ts), static_cast<unsigned long>(kcp->rcv_nxt),
       static_cast<unsigned long>(kcp->rcv_wnd));
  TRACE_TIMED(kcp, kPktRecv, "%d, %d\n", static_cast<int>(h.sn), 0);
  // The window is [rcv_nxt, rcv_nxt + rcv_wnd): with rcv_nxt 100 and window 200, sn 300 is dropped
  // here without an ack, 99 is re-acked as late, and 150 is stored.
  if (diff(h.sn, kcp->rcv_nxt + kcp->rcv_wnd) >= 0) {
    // Beyond the window: not kept, so not acknowledged.
    klog(kcp, IKCP_LOG_DROP, "[RI] [DROP] outof rcvwin sn=%lu rcvwnd=%lu rcvnxt=%lu", static_cast<unsigned long>(h.sn),
         static_cast<unsigned long>(kcp->rcv_wnd), static_cast<unsigned long>(kcp->rcv_nxt));
    trace(kcp, kInvXmit, "%d, %d, %d\n", static_cast<int>(h.sn), 0, 10);
    return -1;
  }
  if (diff(h.sn, kcp->rcv_nxt) < 0) {
    klog(kcp, IKCP_LOG_DROP, "[RI] [DROP] a late pkt sn=%lu rcvnxt=%lu", static_cast<unsigned long>(h.sn),
         static_cast<unsigned long>(kcp->rcv_nxt));
    trace(kcp, kInvXmit, "%d, %d, %d\n", static_cast<int>(h.sn), 1, 0);
    ack_push(kcp, h.sn, h.ts);
    return -1;
  }
  // Lengths above IKCP_MAX_RECV_LEN and a full rcv_mq are both dropped without an ack, so the peer
  // resends.
  zubo_p2p_mbuf* b = h.len <= static_cast<uint32_t>(IKCP_MAX_RECV_LEN)
                         ? zubo_p2p_mbuf_alloc(kcp->rcv_mq, IKCP_SEG_ROOM + static_cast<int>(h.len), 0)
                         : nullptr;
  if (!b) {
    klog(kcp, IKCP_LOG_DROP, "[RI] [DROP] there is no mem");
    return -1;
  }
  // The segment record is built at the start of the mbuf and its payload follows at IKCP_SEG_ROOM.
  // Flag 1 ties the record's life to the mbuf.
  auto* seg = new (mb_data(b)) ikcp_seg{};
  seg->buf = b;
  seg->flags = 1;
  seg->cmd = h.cmd;
  seg->frg = h.frg;
  seg->wnd = h.wnd;
  seg->ts = h.ts;
  seg->sn = h.sn;
  seg->una = h.una;
  seg->len = h.len;
  list_init(&seg->node);
  return parse_data(kcp, seg, payload);
}

// Grows cwnd once per removed segment until it reaches rmt_wnd. Below ssthresh each removal adds
// one segment. Above it, incr grows by mss²/incr + mss/4, and cwnd rises when incr reaches
// (cwnd+1)·mss. With mss 1000, cwnd 10 and incr 10000, incr goes to 10350, 10696, then 11039, when
// cwnd becomes 11.
void update_cwnd(ikcp_cb* kcp, uint32_t removed) {
  const uint32_t mss = kcp->mss;
  for (uint32_t i = 0; i < removed && kcp->cwnd < kcp->rmt_wnd; ++i) {
    if (kcp->cwnd < kcp->ssthresh) {
      kcp->cwnd++;
      kcp->incr += mss;
    } else {
      kcp->incr = std::max(kcp->incr, mss);
      kcp->incr += mss * mss / kcp->incr + mss / 4;
      if (kcp->incr >= (kcp->cwnd + 1) * mss) kcp->cwnd++;
    }
    if (kcp->cwnd > kcp->rmt_wnd) {
      kcp->cwnd = kcp->rmt_wnd;
      kcp->incr = kcp->rmt_wnd * mss;
    }
  }
}

void flush_probe(ikcp_cb* kcp) {
  // Probing runs only while the peer advertises a zero window; any other window resets the
  // schedule.
  if (kcp->rmt_wnd != 0) {
    kcp->ts_probe = kcp->probe_wait = 0;
    return;
  }
  if (kcp->probe_wait == 0) {
    kcp->probe_wait = kProbeInit;
    kcp->ts_probe = kcp->current + kProbeInit;
    kcp->probe |= IKCP_ASK_SEND;
  } else if (diff(kcp->current, kcp->ts_probe) >= 0) {
    if (kcp->probe_wait < kProbeInit) kcp->probe_wait = kProbeInit;
    kcp->probe_wait = std::min(kcp->probe_wait + kcp->probe_wait / 2, kProbeLimit);
    kcp->ts_probe = kcp->current + kcp->probe_wait;
    kcp->probe |= IKCP_ASK_SEND;
  }
  if (kcp->probe & IKCP_ASK_SEND) klog(kcp, IKCP_LOG_OUT_PROBE, "time to probe remote rcvwnd");
}

}  // namespace

// ---- codec -----------------------------------------------------------------
void ikcp_encode_header(const ikcp_header& h, uint8_t* out) {
  // A fixed 24-byte little-endian header: conv 0–3, cmd 4, frg 5, wnd 6–7, ts 8–11, sn 12–15, una
  // 16–19, len 20–23.
  put32(out, h.conv);
  out[4] = h.cmd;
  out[5] = h.frg;
  out[6] = static_cast<uint8_t>(h.wnd);
  out[7] = static_cast<uint8_t>(h.wnd >> 8);
  put32(out + 8, h.ts);
  put32(out + 12, h.sn);
  put32(out + 16, h.una);
  put32(out + 20, h.len);
}

ikcp_header ikcp_decode_header(const uint8_t* in) {
  ikcp_header h;
  h.conv = get32(in);
  h.cmd = in[4];
  h.frg = in[5];
  h.wnd = static_cast<uint16_t>(in[6] | in[7] << 8);
  h.ts = get32(in + 8);
  h.sn = get32(in + 12);
  h.una = get32(in + 16);
  h.len = get32(in + 20);
  return h;
}

// These read fields of the first header without a length check; the caller must pass at least a
// full header.
uint32_t ikcp_peek_conv(const void* datagram) { return get32(static_cast<const uint8_t*>(datagram)); }
uint32_t ikcp_peek_cmd(const void* datagram) { return static_cast<const uint8_t*>(datagram)[4]; }
uint32_t ikcp_peek_sn(const void* datagram) { return get32(static_cast<const uint8_t*>(datagram) + 12); }
int32_t ikcp_timediff(uint32_t later, uint32_t earlier) { return diff(later, earlier); }

// ---- life cycle and settings ----------------------------------------------
ikcp_cb* ikcp_create(uint32_t conv, void* user, zubo_p2p_mbuf_queue* snd_mq, zubo_p2p_mbuf_queue* rcv_mq) {
  // Defaults: mtu 1400, windows and cwnd 200, rto 200 with a 100 floor, flush interval 100, dead
  // link after 20 sends. The scratch buffer holds three mtu-sized datagrams plus headers.
  auto* kcp = new (std::nothrow) ikcp_cb{};
  if (!kcp) return nullptr;
  kcp->conv = conv;
  kcp->user = user;
  kcp->snd_mq = snd_mq;
  kcp->rcv_mq = rcv_mq;
  kcp->mtu = 1400;
  kcp->mss = kcp->mtu - IKCP_OVERHEAD;
  kcp->ssthresh = 2;
  kcp->rx_rto = 200;
  kcp->rx_minrto = 100;
  kcp->snd_wnd = kcp->rcv_wnd = kcp->rmt_wnd = kcp->cwnd = 200;
  kcp->interval = 100;
  kcp->ts_flush = 100;
  kcp->dead_link = 20;
  list_init(&kcp->snd_queue);
  list_init(&kcp->rcv_queue);
  list_init(&kcp->snd_buf);
  list_init(&kcp->rcv_buf);
  kcp->buffer = static_cast<char*>(malloc(3 * (kcp->mtu + IKCP_OVERHEAD)));
  kcp->pacing = static_cast<ikcp_pacing*>(calloc(1, sizeof(ikcp_pacing)));
  // Either allocation failing undoes both; free of a null pointer does nothing.
  if (!kcp->buffer || !kcp->pacing) {
    free(kcp->buffer);
    free(kcp->pacing);
    delete kcp;
    return nullptr;
  }
  ikcp_pacing* pc = kcp->pacing;
  for (auto& s : pc->bw.s) s = {kcp->current, 0};
  // Starts the pacing gain cycle at a random one of its 8 phases. The pacing rate stays at 800
  // until five samples have been taken.
  pc->cycle_index = rand() % 8;
  pc->delivered_mark = kcp->snd_una;
  pc->sample_start = kcp->current;
  pc->gain = 256;
  pc->rate = 800;
  return kcp;
}

void ikcp_release(ikcp_cb* kcp) {
  if (!kcp) return;
  // Also frees segments still queued on either side.
  free_list(&kcp->snd_buf);
  free_list(&kcp->rcv_buf);
  free_list(&kcp->snd_queue);
  free_list(&kcp->rcv_queue);
  free(kcp->buffer);
  free(kcp->acklist);
  free(kcp->pacing);
  delete kcp;
}

void ikcp_setoutput(ikcp_cb* kcp, ikcp_output_fn out) {
  ZUBO_P2P_ASSERT(kcp);
  kcp->output = out;
}

void ikcp_set_pkt_process(ikcp_cb* kcp, ikcp_pkt_process_fn hook) {
  ZUBO_P2P_ASSERT(kcp);
  kcp->pkt_process = hook;
}

int ikcp_wndsize(ikcp_cb* kcp, int sndwnd, int rcvwnd) {
  ZUBO_P2P_ASSERT(kcp);
  if (sndwnd > 0) kcp->snd_wnd = static_cast<uint32_t>(sndwnd);
  if (rcvwnd > 0) kcp->rcv_wnd = static_cast<uint32_t>(rcvwnd);
  return 0;
}

int ikcp_interval(ikcp_cb* kcp, int interval) {
  ZUBO_P2P_ASSERT(kcp);
  // An interval of 5 becomes 10, and 9000 becomes 5000.
  kcp->interval = static_cast<uint32_t>(std::clamp(interval, 10, 5000));
  return 0;
}

// A negative argument leaves that setting unchanged. nodelay also lowers the rto floor from 100 to
// 30, and nc makes ikcp_flush ignore cwnd.
int ikcp_nodelay(ikcp_cb* kcp, int nodelay, int interval, int resend, int nc) {
  ZUBO_P2P_ASSERT(kcp);
  if (nodelay >= 0) {
    kcp->nodelay = static_cast<uint32_t>(nodelay);
    kcp->rx_minrto = nodelay ? 30 : 100;
  }
  if (interval >= 0) ikcp_interval(kcp, interval);
  if (resend >= 0) kcp->fastresend = resend;
  if (nc >= 0) kcp->nocwnd = nc;
  return 0;
}

int ikcp_setmtu(ikcp_cb* kcp, int mtu) {
  ZUBO_P2P_ASSERT(kcp);
  // Below 50 returns -1. On allocation failure it returns -2 and keeps the old buffer and mtu.
  if (mtu < 50) return -1;
  auto* buf = static_cast<char*>(malloc(static_cast<size_t>(3 * mtu + 3 * IKCP_OVERHEAD)));
  if (!buf) return -2;
  free(kcp->buffer);
  kcp->buffer = buf;
  kcp->mtu = static_cast<uint32_t>(mtu);
  kcp->mss = kcp->mtu - IKCP_OVERHEAD;
  return 0;
}

void ikcp_allocator(void* (*new_malloc)(size_t), void (*new_free)(void*)) {
  g_malloc = new_malloc ? new_malloc : malloc;
  g_free = new_free ? new_free : free;
}

void ikcp_setwritelog(ikcp_cb* kcp, ikcp_writelog_fn writelog) { kcp->writelog = writelog; }
void ikcp_setlogmask(ikcp_cb* kcp, uint32_t mask) { kcp->logmask = mask; }
int ikcp_get_nrcv_que(const ikcp_cb* kcp) { return static_cast<int>(kcp->nrcv_que.load()); }
int ikcp_waitsnd(const ikcp_cb* kcp) { return static_cast<int>(kcp->nsnd_buf.load() + kcp->nsnd_que.load()); }
uint32_t ikcp_wait_snd_bytes(const ikcp_cb* kcp) { return kcp->wait_snd_bytes.load(); }
uint32_t ikcp_wait_rcv_bytes(const ikcp_cb* kcp) { return kcp->wait_rcv_bytes.load(); }

// ---- caller side -------------------------------------------------------------
int ikcp_send_mbuf(ikcp_cb* kcp, zubo_p2p_mbuf* buf, int length) {
  ZUBO_P2P_ASSERT(kcp);
  if (kcp->stream) return -1;
  auto* front = reinterpret_cast<char*>(zubo_p2p_mbuf_push_head(buf, IKCP_HEADROOM));
  if (!front) {
    zubo_p2p_mbuf_free(buf);
    return -1;
  }
  auto* seg = new (front) ikcp_seg{};
  seg->buf = buf;
  seg->flags = 1;
  seg->len = static_cast<uint32_t>(length);
  list_init(&seg->node);
  std::lock_guard<std::mutex> lock(kcp->snd_lock);
  list_add_tail(&seg->node, &kcp->snd_queue);
  kcp->nsnd_que++;
  return 0;
}

// Stream mode first tops up the last copied segment, up to mss. The rest is split into
// ceil(len/mss) segments, one for len 0. In message mode frg counts down, so three fragments carry
// 2, 1, 0 and the reader knows where a message ends.
int ikcp_send(ikcp_cb* kcp, const char* data, int len) {
  ZUBO_P2P_ASSERT(kcp);
  if (len < 0) return -1;
  std::lock_guard<std::mutex> lock(kcp->snd_lock);
  if (kcp->stream && !list_empty(&kcp->snd_queue)) {
    ikcp_seg* last = seg_of(kcp->snd_queue.prev);
    if (!(last->flags & 1) && last->len < kcp->mss) {
      const int extend = std::min(len, static_cast<int>(kcp->mss - last->len));
      memcpy(snd_payload(last) + last->len, data, static_cast<size_t>(extend));
      last->len += static_cast<uint32_t>(extend);
      data += extend;
      len -= extend;
      if (len == 0) return 0;
    }
  }
  const int mss = static_cast<int>(kcp->mss);
  int count = len <= mss ? 1 : (len + mss - 1) / mss;
  if (count > kMaxFragments) return -2;
  for (int i = 0; i < count; ++i) {
    const int size = std::min(len, mss);
    // Each copied segment gets a full mss of room, which is what lets a later stream send extend
    // it in place.
    ikcp_seg* seg = seg_new_copied(mss);
    if (!seg) return -2;
    list_init(&seg->node);
    if (size > 0) memcpy(snd_payload(seg), data, static_cast<size_t>(size));
    seg->len = static_cast<uint32_t>(size);
    seg->frg = kcp->stream ? 0 : static_cast<uint8_t>(count - i - 1);
    list_add_tail(&seg->node, &kcp->snd_queue);
    kcp->nsnd_que++;
    data += size;
    len -= size;
  }
  return 0;
}

// Reads from the head segment only and ignores message boundaries. A short read advances read_off:
// a 1000-byte segment read with size 600 returns 600, and the next call returns 400, frees the
// segment and releases its window slot. Returns 0 when empty or size ≤ 0.
int ikcp_recv_mbufwithdata(ikcp_cb* kcp, char* dst, int size) {
  ZUBO_P2P_ASSERT(kcp);
  std::lock_guard<std::mutex> lock(kcp->rcv_lock);
  if (list_empty(&kcp->rcv_queue) || size <= 0) return 0;
  ikcp_seg* s = seg_of(kcp->rcv_queue.next);
  const int left = static_cast<int>(s->len) - s->read_off;
  const int n = std::min(size, left);
  memcpy(dst, rcv_payload(s) + s->read_off, static_cast<size_t>(n));
  kcp->wait_rcv_bytes -= static_cast<uint32_t>(n);
  klog(kcp, IKCP_LOG_OUTPUT, "kcp recv kcp wait_rcv_bytes %d\n", static_cast<int>(kcp->wait_rcv_bytes.load()));
  if (n < left) {
    s->read_off = static_cast<uint16_t>(s->read_off + n);
    return n;
  }
  klog(kcp, IKCP_LOG_RECV, "recv sn=%lu", static_cast<unsigned long>(s->sn));
  list_del(&s->node);
  seg_free(s);
  release_rcv_slots(kcp, 1);
  return n;
}

// Hands the head segment's mbuf to the caller with the segment room and any bytes already read
// pulled off the front. The record lives in that mbuf, so it is not freed separately. Window-full
// is checked before the count drops, as in release_rcv_slots.
zubo_p2p_mbuf* ikcp_recv_mbuf(ikcp_cb* kcp) {
  ZUBO_P2P_ASSERT(kcp);
  ikcp_seg* s = nullptr;
  {
    std::lock_guard<std::mutex> lock(kcp->rcv_lock);
    if (list_empty(&kcp->rcv_queue)) return nullptr;
    s = seg_of(kcp->rcv_queue.next);
    if (kcp->nrcv_que.load() >= kcp->rcv_wnd) kcp->probe |= IKCP_ASK_TELL;
    list_del(&s->node);
    kcp->nrcv_que--;
    kcp->wait_rcv_bytes -= s->len - s->read_off;
  }
  zubo_p2p_mbuf* b = s->buf;
  zubo_p2p_mbuf_pull_head(b, IKCP_SEG_ROOM + s->read_off);
  return b;
}

// Size of the next whole message, or -1 when the queue is empty or not all its fragments have
// arrived: a head with frg 2 needs at least 3 queued segments. Bytes already read from a segment
// are not counted.
int ikcp_peeksize(const ikcp_cb* kcp) {
  auto* k = const_cast<ikcp_cb*>(kcp);
  std::lock_guard<std::mutex> lock(k->rcv_lock);
  if (list_empty(&k->rcv_queue)) return -1;
  ikcp_seg* s = seg_of(k->rcv_queue.next);
  if (s->frg == 0) return static_cast<int>(s->len) - s->read_off;
  if (k->nrcv_que.load() < static_cast<uint32_t>(s->frg) + 1) return -1;
  int total = 0;
  for (ikcp_list* p = k->rcv_queue.next; p != &k->rcv_queue; p = p->next) {
    ikcp_seg* q = seg_of(p);
    total += static_cast<int>(q->len) - q->read_off;
    if (q->frg == 0) break;
  }
  return total;
}

// A negative size peeks with a buffer of -size bytes and removes nothing. Returns -1 when empty,
// -2 when incomplete and -3 when the buffer is too small. rcv_lock is dropped around
// ikcp_peeksize, because that call takes it too and std::mutex is not recursive.
int ikcp_recv(ikcp_cb* kcp, char* dst, int size) {
  ZUBO_P2P_ASSERT(kcp);
  const bool peek = size < 0;
  {
    std::lock_guard<std::mutex> lock(kcp->rcv_lock);
    if (list_empty(&kcp->rcv_queue)) return -1;
  }
  const int peeksize = ikcp_peeksize(kcp);
  if (peeksize < 0) return -2;
  if (peeksize > (peek ? -size : size)) return -3;
  int total = 0;
  {
    std::lock_guard<std::mutex> lock(kcp->rcv_lock);
    uint32_t taken = 0;
    for (ikcp_list* p = kcp->rcv_queue.next; p != &kcp->rcv_queue;) {
      ikcp_seg* s = seg_of(p);
      p = p->next;
      const int part = static_cast<int>(s->len) - s->read_off;
      memcpy(dst + total, rcv_payload(s) + s->read_off, static_cast<size_t>(part));
      total += part;
      const uint8_t frg = s->frg;
      if (!peek) {
        list_del(&s->node);
        seg_free(s);
        ++taken;
        kcp->wait_rcv_bytes -= static_cast<uint32_t>(part);
      }
      if (frg == 0) break;
    }
    const int len = total;
    ZUBO_P2P_ASSERT(len == peeksize);
    klog(kcp, IKCP_LOG_OUTPUT, "kcp recv kcp2 wait_rcv_bytes %d\n", static_cast<int>(kcp->wait_rcv_bytes.load()));
    // Frees the window slots of the removed segments, which may set ASK_TELL.
    release_rcv_slots(kcp, taken);
  }
  return total;
}

// ---- worker side -------------------------------------------------------------
int ikcp_input(ikcp_cb* kcp, const char* data, long size, uint32_t current) {
  ZUBO_P2P_ASSERT(kcp);
  kcp->current = current;
  klog(kcp, IKCP_LOG_CURRENT, "kcpinput conv %d current update %d", static_cast<int>(kcp->conv),
       static_cast<int>(current));
  klog(kcp, IKCP_LOG_INPUT, "[RI] %d bytes", static_cast<int>(size));
  if (!data || size < IKCP_OVERHEAD) return -1;

  const uint32_t prev_una = kcp->snd_una;
  Samples smp;
  bool ack_seen = false;
  uint32_t maxack = 0;
  uint32_t removed = 0;
  int result = -1;
  int error = 0;
  auto* p = reinterpret_cast<const uint8_t*>(data);
  long left = size;
  while (left >= IKCP_OVERHEAD) {
    const ikcp_header h = ikcp_decode_header(p);
    if (h.conv != kcp->conv) {
      error = -1;
      break;
    }
    p += IKCP_OVERHEAD;
    left -= IKCP_OVERHEAD;
    if (h.len > static_cast<unsigned long>(left)) {
      error = -2;
      break;
    }
    if (h.cmd < IKCP_CMD_PUSH || h.cmd > IKCP_CMD_WINS) {
      error = -3;
      break;
    }
    klog(kcp, IKCP_LOG_INPUT, "[RI] cmd=%lu sn=%lu una=%lu ts=%lu wnd=%lu", static_cast<unsigned long>(h.cmd),
         static_cast<unsigned long>(h.sn), static_cast<unsigned long>(h.una), static_cast<unsigned long>(h.ts),
         static_cast<unsigned long>(h.wnd));
    kcp->rmt_wnd = h.wnd;
    removed += parse_una(kcp, h.una, &smp);

    switch (h.cmd) {
      case IKCP_CMD_ACK: {
        TRACE_TIMED(kcp, kAckRecv, "%d\n", static_cast<int>(h.una));
        if (h.una != h.sn + 1) {
          TRACE_TIMED(kcp, kAckRecv, "%d\n", -static_cast<int>(h.sn));
          if (!smp.has_ooo) {
            smp.has_ooo = true;
            smp.ooo = diff(current, h.ts);
          }
        }
        removed += parse_ack(kcp, h.sn, &smp);
        if (!ack_seen || diff(h.sn, maxack) > 0) maxack = h.sn;
        ack_seen = true;
        klog(kcp, IKCP_LOG_IN_DATA, "input ack: sn=%lu rtt=%ld rto=%ld", static_cast<unsigned long>(h.sn),
             static_cast<long>(diff(current, h.ts)), static_cast<long>(kcp->rx_rto));
        break;
      }
      case IKCP_CMD_PUSH:
        result = input_push(kcp, h, reinterpret_cast<const char*>(p));
        break;
      case IKCP_CMD_WASK:
        kcp->probe |= IKCP_ASK_TELL;
        klog(kcp, IKCP_LOG_IN_PROBE, "input probe");
        break;
      default:
        klog(kcp, IKCP_LOG_IN_WINS, "input wins: %lu", static_cast<unsigned long>(h.wnd));
        break;
    }
    p += h.len;
    left -= static_cast<long>(h.len);
  }

  // RTT is not sampled until more than 10 segments had been cumulatively acknowledged before this
  // input.
  if (prev_una > 10) {
    if (smp.has_una) {
      update_rtt(kcp, smp.una);
    } else if (smp.has_once) {
      update_rtt(kcp, smp.once);
    } else if (smp.has_ooo) {
      update_rtt(kcp, smp.ooo);
    }
  }
  // Once per input, using the highest in-range ack: every outstanding segment below it gains one
  // fastack. With 5, 6, 8 outstanding and maxack 8, segments 5 and 6 gain one each.
  if (ack_seen && diff(maxack, kcp->snd_una) >= 0 && diff(maxack, kcp->snd_nxt) < 0) {
    for (ikcp_list* q = kcp->snd_buf.next; q != &kcp->snd_buf; q = q->next) {
      ikcp_seg* s = seg_of(q);
      if (diff(s->sn, maxack) >= 0) break;
      s->fastack++;
    }
  }
  update_cwnd(kcp, removed);
  return error ? error : result;
}

void ikcp_flush(ikcp_cb* kcp) {
  ZUBO_P2P_ASSERT(kcp);
  // Nothing is sent until ikcp_update has run once.
  if (!kcp->updated) return;
  const uint32_t current = kcp->current;

  if (kcp->ackcount > 0 && diff(current, kcp->ack_time) > static_cast<int32_t>(kAckDelay)) send_acklist(kcp);
  if (kcp->una_ack_pending && diff(current, kcp->una_ack_time) > static_cast<int32_t>(kAckDelay)) send_una_ack(kcp);

  const uint32_t wnd = wnd_unused(kcp);
  flush_probe(kcp);
  // The flags are taken and cleared in one step, because reader threads may set ASK_TELL at the
  // same time.
  const uint32_t probe = kcp->probe.exchange(0);
  int fill = 0;
  if (probe & IKCP_ASK_SEND) put_ctrl(kcp, &fill, IKCP_CMD_WASK, wnd, 0, 0);
  if (probe & IKCP_ASK_TELL) {
    klog(kcp, IKCP_LOG_OUT_PROBE, "reponse to wnd ask rcvwnd=%lu", static_cast<unsigned long>(wnd));
    put_ctrl(kcp, &fill, IKCP_CMD_WINS, wnd, 0, 0);
  }

  // In flight may reach min(snd_wnd, rmt_wnd, and cwnd unless nocwnd). With snd_una 100 and a
  // window of 32, sn up to 131 can be sent.
  uint32_t cwnd = std::min(kcp->snd_wnd, kcp->rmt_wnd);
  if (!kcp->nocwnd) cwnd = std::min(kcp->cwnd, cwnd);

  {
    std::lock_guard<std::mutex> lock(kcp->snd_lock);
    while (diff(kcp->snd_nxt, kcp->snd_una + cwnd) < 0 && !list_empty(&kcp->snd_queue)) {
      ikcp_seg* s = seg_of(kcp->snd_queue.next);
      list_del(&s->node);
      list_add_tail(&s->node, &kcp->snd_buf);
      kcp->nsnd_que--;
      kcp->nsnd_buf++;
      kcp->wait_snd_bytes += s->len;
      s->cmd = IKCP_CMD_PUSH;
      s->wnd = static_cast<uint16_t>(std::min<uint32_t>(wnd, 0xFFFF));
      s->ts = current;
      s->sn = kcp->snd_nxt++;
      s->una = kcp->rcv_nxt;
      s->resendts = current;
      s->rto = static_cast<uint32_t>(kcp->rx_rto);
      s->fastack = 0;
      s->xmit = 0;
    }
  }
  klog(kcp, IKCP_LOG_OUTPUT, "kcp flush kcp wait_snd_bytes %d\n", static_cast<int>(kcp->wait_snd_bytes.load()));

  // With fastresend 0 the threshold is the largest value, so fast resend never triggers in
  // practice.
  const uint32_t resent = kcp->fastresend > 0 ? static_cast<uint32_t>(kcp->fastresend) : 0xFFFFFFFFu;
  // Without nodelay, a first send waits an extra rto/2 before its first timeout: with rto 200, a
  // segment sent at t waits until t + 300.
  const uint32_t rtomin = kcp->nodelay == 0 ? static_cast<uint32_t>(kcp->rx_rto >> 1) : 0;
  // Control packets go out before any data.
  output(kcp, kcp->buffer, fill);
  fill = 0;

  bool lost = false, change = false;
  int sent = 0;
  for (ikcp_list* q = kcp->snd_buf.next; q != &kcp->snd_buf && sent < kMaxSendsPerFlush; q = q->next) {
    ikcp_seg* s = seg_of(q);
    int kind;  // 0 first, 1 timeout, 2 fast
    if (s->xmit == 0) {
      kind = 0;
      s->rto = static_cast<uint32_t>(kcp->rx_rto);
      s->resendts = current + s->rto + rtomin;
    } else if (diff(current, s->resendts) >= 0) {
      kind = 1;
      kcp->xmit++;
      lost = true;
      s->resendts = current + static_cast<uint32_t>(kcp->rx_rto);
    } else if (s->fastack >= resent) {
      kind = 2;
      s->resendts = current + s->rto;
      s->fastack = 0;
      change = true;
    } else {
      continue;
    }
    transmit(kcp, s, wnd, &fill);
    TRACE_TIMED(kcp, kPktSend, "%d, %d, %d\n", static_cast<int>(s->sn), kind == 1 ? 1 : 0, kind == 2 ? 1 : 0);
    ++sent;
  }
  output(kcp, kcp->buffer, fill);

  // Fast-resend recovery runs at most once per window of data, marked by recover. ssthresh becomes
  // 70% of what is in flight, at least 2, and cwnd becomes ssthresh + fastresend. With 40 in
  // flight and fastresend 2, ssthresh is 28 and cwnd 30.
  if (change && diff(kcp->snd_una, kcp->recover) >= 0) {
    kcp->recover = kcp->snd_nxt;
    kcp->ssthresh = std::max((kcp->snd_nxt - kcp->snd_una) * 7 / 10, 2u);
    kcp->cwnd = kcp->ssthresh + resent;
    kcp->incr = kcp->cwnd * kcp->mss;
  }
  // A timeout halves the window this flush used into ssthresh, at least 2, and restarts cwnd at 1.
  if (lost) {
    kcp->ssthresh = std::max(cwnd / 2, 2u);
    kcp->cwnd = 1;
    kcp->incr = kcp->mss;
  } else if (kcp->cwnd == 0) {
    kcp->cwnd = 1;
    kcp->incr = kcp->mss;
  }
}

// Flushes at most once per interval. The first call starts the schedule, and a jump of 10 s either
// way restarts it. With interval 100 and ts_flush 1000: a call at 1000 flushes and moves ts_flush
// to 1100, and a call at 1050 returns. A call at 1350 is already past 1200, so it flushes and
// schedules 1450 instead of catching up.
void ikcp_update(ikcp_cb* kcp, uint32_t current) {
  ZUBO_P2P_ASSERT(kcp);
  kcp->current = current;
  if (!kcp->updated) {
    kcp->updated = 1;
    kcp->ts_flush = current;
  }
  int32_t slap = diff(current, kcp->ts_flush);
  if (slap >= 10000 || slap < -10000) {
    kcp->ts_flush = current;
    slap = 0;
  }
  if (slap < 0) return;
  kcp->ts_flush += kcp->interval;
  if (diff(current, kcp->ts_flush) >= 0) kcp->ts_flush = current + kcp->interval;
  ikcp_flush(kcp);
}

// Time of the next needed ikcp_update: the earlier of the next flush and the earliest resend time,
// at most one interval ahead. It is current when something is already due or ikcp_update has never
// run.
uint32_t ikcp_check(const ikcp_cb* kcp, uint32_t current) {
  if (!kcp->updated) return current;
  uint32_t ts_flush = kcp->ts_flush;
  if (diff(current, ts_flush) >= 10000 || diff(current, ts_flush) < -10000) ts_flush = current;
  if (diff(current, ts_flush) >= 0) return current;
  int32_t tm = diff(ts_flush, current);
  for (const ikcp_list* q = kcp->snd_buf.next; q != &kcp->snd_buf; q = q->next) {
    const auto* s = reinterpret_cast<const ikcp_seg*>(q);
    const int32_t d = diff(s->resendts, current);
    if (d <= 0) return current;
    tm = std::min(tm, d);
  }
  tm = std::min(tm, static_cast<int32_t>(kcp->interval));
  return current + static_cast<uint32_t>(tm);
}

// ---- pacing sampler ---------------------------------------------------------
namespace {

// Sets all three samples to one value at time t.
int64_t minmax_reset(ikcp_minmax* m, uint32_t t, int64_t v) {
  m->s[0] = m->s[1] = m->s[2] = {t, v};
  return v;
}

// Keeps the three samples spread over the window as it slides.
int64_t minmax_subwin_update(ikcp_minmax* m, uint32_t win, const ikcp_minmax_sample& val) {
  const uint32_t dt = val.t - m->s[0].t;
  if (dt > win) {
    m->s[0] = m->s[1];
    m->s[1] = m->s[2];
    m->s[2] = val;
    if (val.t - m->s[0].t > win) {
      m->s[0] = m->s[1];
      m->s[1] = m->s[2];
      m->s[2] = val;
    }
  } else if (m->s[1].t == m->s[0].t && dt > win / 4) {
    m->s[2] = m->s[1] = val;
  } else if (m->s[2].t == m->s[1].t && dt > win / 2) {
    m->s[2] = val;
  }
  return m->s[0].v;
}

// Gains in 1/256 units: 320 is 1.25, 192 is 0.75 and 256 is 1.0. One phase lasts two rto.
constexpr int kGainTable[8] = {320, 192, 256, 256, 256, 256, 256, 256};
// Bandwidth is kept as segments per time unit of current, scaled by 2^24.
constexpr int64_t kBwUnit = int64_t{1} << 24;

}  // namespace

// A measurement at or above the best, or arriving more than a window after the newest sample,
// resets all three. Returns the best value in the window.
int64_t ikcp_minmax_running_max(ikcp_minmax* m, uint32_t win, uint32_t t, int64_t meas) {
  const ikcp_minmax_sample val{t, meas};
  if (meas >= m->s[0].v || val.t - m->s[2].t > win) return minmax_reset(m, t, meas);
  if (meas >= m->s[1].v) {
    m->s[2] = m->s[1] = val;
  } else if (meas >= m->s[2].v) {
    m->s[2] = val;
  }
  return minmax_subwin_update(m, win, val);
}

// Measures segments delivered, the advance of snd_una, since sample_start. A sample is used only
// once more than 4 rto has passed, and is discarded and restarted after 16 rto. A clear change,
// over 1/8 of the best, feeds the raw value and starts a new interval. Otherwise the average of
// best and new is fed, the gain is set to 1, and the interval keeps running.
void ikcp_pacing_sample(ikcp_cb* kcp) {
  ZUBO_P2P_ASSERT(kcp);
  ikcp_pacing* pc = kcp->pacing;
  const uint32_t now = kcp->current;
  const int64_t rto = kcp->rx_rto;
  auto restart = [&] {
    pc->sample_start = now;
    pc->delivered_mark = kcp->snd_una;
  };
  // A sample_start of 0 counts as not started. ikcp_create stores current, which is still 0 there.
  if (pc->sample_start == 0) restart();
  const int32_t delivered = diff(kcp->snd_una, pc->delivered_mark);
  if (delivered <= 0) {
    klog(kcp, IKCP_LOG_PACING, "kcp pacing drop this sample for sampling not start current %d last_stamp %d ",
         static_cast<int>(now), static_cast<int>(pc->sample_start));
  } else {
    const int64_t delta = diff(now, pc->sample_start);
    const int64_t bw = delta == 0 ? -1 : delivered * kBwUnit / delta;
    if (delta > 16 * rto) {
      klog(kcp, IKCP_LOG_PACING, "kcp pacing drop this sample and delivered = %d delta = %d bw = %d ", delivered,
           static_cast<int>(delta), static_cast<int>(bw));
      restart();
    } else if (delta > 4 * rto) {
      klog(kcp, IKCP_LOG_PACING, "kcp pacing cal delivered = %d delta = %d bw = %d", delivered,
           static_cast<int>(delta), static_cast<int>(bw));
      pc->samples++;
      const int64_t best = pc->bw.s[0].v;
      const int64_t gap = bw > best ? bw - best : best - bw;
      const auto win = static_cast<uint32_t>(48 * rto);
      if (gap > best / 8 && gap * 990 / kBwUnit >= 11) {
        ikcp_minmax_running_max(&pc->bw, win, now, bw);
        restart();
      } else {
        ikcp_minmax_running_max(&pc->bw, win, now, (best + bw) / 2);
        pc->gain = 256;
      }
    }
  }
  if (diff(now, pc->cycle_stamp) > 2 * rto) {
    pc->cycle_index = (pc->cycle_index + 1) % 8;
    pc->cycle_stamp = now;
    pc->gain = kGainTable[pc->cycle_index];
  }
  if (pc->samples >= 5) {
    // With a best of 2 segments per unit (2·2^24) the rate is 1980 at gain 256 and 2475 at gain
    // 320, never below 100.
    const int64_t rate = pc->bw.s[0].v * pc->gain / 256 * 990 / kBwUnit;
    pc->rate = static_cast<int>(std::max<int64_t>(rate, 100));
    if (pc->gain == 256)
      klog(kcp, IKCP_LOG_PACING, "set kcp %d rate=%d ", static_cast<int>(kcp->conv), pc->rate);
  }
}

// Stays 800 until five samples have been taken.
int ikcp_pacing_rate(const ikcp_cb* kcp) { return kcp->pacing->rate; }
