#pragma once
// KCP automatic-repeat-request engine of the P2P data channels.
//
// Segments live in 1600-byte buffers of the session's block allocator: a sent
// segment's record and header sit in the buffer's headroom in front of the
// payload, a received segment's record sits at the start of a buffer charged to
// the channel's receive queue with the payload behind it. The worker thread runs
// input and update; caller threads run ikcp_send_mbuf and ikcp_recv_mbufwithdata.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "p2p/src/zubo_mbuf.h"

// Commands of the segment header.
enum : uint8_t { IKCP_CMD_PUSH = 81, IKCP_CMD_ACK = 82, IKCP_CMD_WASK = 83, IKCP_CMD_WINS = 84 };

constexpr int IKCP_OVERHEAD = 24;   // wire header
constexpr int IKCP_SEG_ROOM = 68;   // room kept for a segment record in front of its header/payload
constexpr int IKCP_HEADROOM = IKCP_SEG_ROOM + IKCP_OVERHEAD;  // 92, in front of a sent payload
constexpr int IKCP_MAX_RECV_LEN = 1568 - IKCP_SEG_ROOM;        // 1500, what a receive block holds

// Probe flags.
constexpr uint32_t IKCP_ASK_SEND = 1;  // send a window probe (WASK)
constexpr uint32_t IKCP_ASK_TELL = 2;  // send a window answer (WINS)

// Engine log masks.
enum : uint32_t {
  IKCP_LOG_OUTPUT = 0x1,
  IKCP_LOG_INPUT = 0x2,
  IKCP_LOG_RECV = 0x8,
  IKCP_LOG_IN_DATA = 0x10,
  IKCP_LOG_IN_ACK = 0x20,
  IKCP_LOG_IN_PROBE = 0x40,
  IKCP_LOG_IN_WINS = 0x80,
  IKCP_LOG_OUT_DATA = 0x100,
  IKCP_LOG_OUT_ACK = 0x200,
  IKCP_LOG_OUT_PROBE = 0x400,
  IKCP_LOG_DROP = 0x1000,
  IKCP_LOG_PACING = 0x2000,
  IKCP_LOG_RTT = 0x4000,
  IKCP_LOG_CURRENT = 0x8000,
};

// The 24-byte little-endian segment header.
struct ikcp_header {
  uint32_t conv;
  uint8_t cmd;
  uint8_t frg;
  uint16_t wnd;
  uint32_t ts;
  uint32_t sn;
  uint32_t una;
  uint32_t len;
};

// Writes h to out[0..24); reads in[0..24) into h.
void ikcp_encode_header(const ikcp_header& h, uint8_t* out);
ikcp_header ikcp_decode_header(const uint8_t* in);

struct ikcp_list {
  ikcp_list* next;
  ikcp_list* prev;
};

// One segment. Buffer-backed records occupy the first bytes of the buffer's
// reserved IKCP_SEG_ROOM; the engine's conv stands for the record's own.
struct ikcp_seg {
  ikcp_list node;
  zubo_p2p_mbuf* buf;  // owning buffer (flags bit 0), else none
  uint8_t cmd;
  uint8_t frg;
  uint16_t wnd;
  uint32_t ts;
  uint32_t sn;
  uint32_t una;
  uint32_t len;
  uint32_t resendts;
  uint32_t rto;
  uint32_t fastack;
  uint32_t xmit;
  uint16_t flags;     // bit 0: freed by freeing buf
  uint16_t read_off;  // payload bytes already handed to the reader
};
static_assert(sizeof(ikcp_seg) <= IKCP_SEG_ROOM, "segment record must fit its reserved room");

struct ikcp_ack {
  uint32_t sn;
  uint32_t ts;
};

// Windowed running maximum over {time, value} samples.
struct ikcp_minmax_sample {
  uint32_t t;
  int64_t v;
};
struct ikcp_minmax {
  ikcp_minmax_sample s[3];
};
int64_t ikcp_minmax_running_max(ikcp_minmax* m, uint32_t win, uint32_t t, int64_t meas);

struct ikcp_pacing {
  ikcp_minmax bw;
  uint32_t cycle_stamp;
  int cycle_index;
  uint32_t delivered_mark;
  uint32_t sample_start;
  int gain;  // 256 = 1.0
  int rate;
  int samples;
};

struct ikcp_cb;
// Sends one datagram; negative when it did not leave (no transport took it).
using ikcp_output_fn = int (*)(const char* buf, int len, ikcp_cb* kcp, void* user);
using ikcp_writelog_fn = void (*)(const char* log, ikcp_cb* kcp, void* user);
// Processes a received payload into dst; the processed length, or negative on failure.
using ikcp_pkt_process_fn = int (*)(void* user, const char* data, int len, char* dst);

struct ikcp_cb {
  uint32_t conv, mtu, mss;
  int state;
  uint32_t snd_una, snd_nxt, rcv_nxt;
  uint32_t ssthresh;
  int rx_rttval, rx_srtt, rx_rto, rx_minrto;
  uint32_t recover;
  uint32_t snd_wnd, rcv_wnd, rmt_wnd, cwnd;
  std::atomic<uint32_t> probe;
  uint32_t current, interval, ts_flush, xmit;
  uint32_t nrcv_buf;
  std::atomic<uint32_t> nsnd_buf, nrcv_que, nsnd_que;
  std::atomic<uint32_t> wait_snd_bytes, wait_rcv_bytes;
  uint32_t nodelay, updated;
  uint32_t ts_probe, probe_wait;
  uint32_t dead_link, incr;
  uint32_t una_ack_time;
  int una_ack_pending;
  uint32_t una_ack_ts;
  std::mutex snd_lock;
  ikcp_list snd_queue;
  std::mutex rcv_lock;
  ikcp_list rcv_queue;
  ikcp_list snd_buf, rcv_buf;
  ikcp_ack* acklist;
  uint32_t ackcount, ack_time, ackblock;
  void* user;
  zubo_p2p_mbuf_queue* snd_mq;
  zubo_p2p_mbuf_queue* rcv_mq;
  char* buffer;
  int fastresend;
  int nocwnd, stream;
  uint32_t logmask;
  ikcp_pacing* pacing;
  ikcp_output_fn output;
  ikcp_writelog_fn writelog;
  ikcp_pkt_process_fn pkt_process;
};

ikcp_cb* ikcp_create(uint32_t conv, void* user, zubo_p2p_mbuf_queue* snd_mq, zubo_p2p_mbuf_queue* rcv_mq);
void ikcp_release(ikcp_cb* kcp);
void ikcp_setoutput(ikcp_cb* kcp, ikcp_output_fn output);
void ikcp_set_pkt_process(ikcp_cb* kcp, ikcp_pkt_process_fn hook);
int ikcp_wndsize(ikcp_cb* kcp, int sndwnd, int rcvwnd);
int ikcp_nodelay(ikcp_cb* kcp, int nodelay, int interval, int resend, int nc);
int ikcp_setmtu(ikcp_cb* kcp, int mtu);

// Queues length payload bytes at the buffer's data pointer; the buffer belongs to
// the engine from then on (also on failure, except in stream mode).
int ikcp_send_mbuf(ikcp_cb* kcp, zubo_p2p_mbuf* buf, int length);
// Copies at most size bytes of the next received segment; 0 when none is ready.
int ikcp_recv_mbufwithdata(ikcp_cb* kcp, char* dst, int size);

int ikcp_input(ikcp_cb* kcp, const char* data, long size, uint32_t current);
void ikcp_update(ikcp_cb* kcp, uint32_t current);
void ikcp_flush(ikcp_cb* kcp);

int ikcp_waitsnd(const ikcp_cb* kcp);
uint32_t ikcp_wait_snd_bytes(const ikcp_cb* kcp);
uint32_t ikcp_wait_rcv_bytes(const ikcp_cb* kcp);

uint32_t ikcp_peek_conv(const void* datagram);
uint32_t ikcp_peek_cmd(const void* datagram);
uint32_t ikcp_peek_sn(const void* datagram);
int32_t ikcp_timediff(uint32_t later, uint32_t earlier);

// Copying send (fragments a message; in stream mode tops up the last queued segment).
int ikcp_send(ikcp_cb* kcp, const char* data, int len);
// Reassembling receive; a negative len peeks without removing.
int ikcp_recv(ikcp_cb* kcp, char* dst, int len);
int ikcp_peeksize(const ikcp_cb* kcp);
// Hands out the head segment's buffer, its data reduced to the unread payload.
zubo_p2p_mbuf* ikcp_recv_mbuf(ikcp_cb* kcp);
// Time of the next flush that has work, at most interval after current.
uint32_t ikcp_check(const ikcp_cb* kcp, uint32_t current);
int ikcp_interval(ikcp_cb* kcp, int interval);
// Heap of copied segments (malloc/free when unset).
void ikcp_allocator(void* (*new_malloc)(size_t), void (*new_free)(void*));
void ikcp_setwritelog(ikcp_cb* kcp, ikcp_writelog_fn writelog);
void ikcp_setlogmask(ikcp_cb* kcp, uint32_t mask);
int ikcp_get_nrcv_que(const ikcp_cb* kcp);
// Feeds the pacing sampler with the engine's progress; its rate in its own unit.
void ikcp_pacing_sample(ikcp_cb* kcp);
int ikcp_pacing_rate(const ikcp_cb* kcp);
