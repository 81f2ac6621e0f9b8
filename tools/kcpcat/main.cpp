// kcpcat: moves checked messages between two hosts over UDP through the KCP engine
// (or over plain TCP with --tcp, as a reference) and prints goodput, resends and
// message latency. Each side sends its own stream, ended by an end message, and
// checks every message of the peer's stream: index, length and checksum.
//
//   kcpcat --listen|--connect ADDR:PORT [--conv N] [--wnd S,R]
//          [--bytes N | --msgs N --size B --every MS] [--tcp] [--timeout S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "p2p/src/kcp/ikcp.h"
#include "p2p/src/zubo_mbuf.h"

namespace {

// Passed to ikcp_setmtu, so each datagram the engine sends is at most this size.
constexpr int kMtu = 1400;
constexpr int kMaxMsg = kMtu - IKCP_OVERHEAD;  // one message per segment
constexpr int kHead = 24;                      // kind, index, length, checksum, send time
// The two message kinds stored at offset 0: payload data and the header-only end message.
constexpr uint32_t kData = 1, kEnd = 2;

// bytes and msgs exclude each other. If both are zero, the plan is done at once and only the end
// message is sent.
struct Options {
  bool listen = false;
  sockaddr_in addr{};
  uint32_t conv = 1;
  int snd_wnd = 512, rcv_wnd = 512;
  long long bytes = 0;
  long msgs = 0;
  int size = 1024;
  int every = 0;
  bool tcp = false;
  int timeout_s = 600;
};

// CLOCK_MONOTONIC, so wall-clock changes do not affect pacing or the deadlines.
uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
// Truncated to 32 bits. The tick comparisons in run_kcp use signed differences so they still work
// when it wraps.
uint32_t now_ms() { return static_cast<uint32_t>(now_ns() / 1000000ull); }

// 32-bit FNV-1a: each byte is xored in, then the hash is multiplied. It covers only the payload
// after the header.
uint32_t fnv(const uint8_t* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// Fields are stored in host byte order, so both ends must share endianness to read each other's
// headers.
void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
uint32_t get32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// Message index with `size` bytes in total (at least the header).
void build(uint8_t* m, uint32_t kind, uint32_t index, int size, uint64_t stamp) {
  // Payload byte i is the low byte of index*31+i; for index 2 and i 24 that is 86, so a shifted or
  // reordered message fails the checksum.
  for (int i = kHead; i < size; ++i) m[i] = static_cast<uint8_t>(index * 31 + static_cast<uint32_t>(i));
  put32(m, kind);
  put32(m + 4, index);
  put32(m + 8, static_cast<uint32_t>(size));
  put32(m + 12, fnv(m + kHead, static_cast<size_t>(size - kHead)));
  // For data messages the stamp is the send time in ns; for the end message it is the sent payload
  // byte count.
  memcpy(m + 16, &stamp, 8);
}

// What one side saw of the peer's stream.
struct Received {
  uint32_t next = 0;
  long long bytes = 0;
  uint64_t first_sent = 0, last_at = 0;
  std::vector<double> latency_ms;
  std::atomic<bool> ended{false}, failed{false};
  std::string error;  // set once, before failed

  // Checks one message; false on the first fault.
  bool take(const uint8_t* m, int n) {
    // The length field must equal the received size exactly.
    if (n < kHead || get32(m + 8) != static_cast<uint32_t>(n)) return fail("bad length");
    uint64_t stamp;
    memcpy(&stamp, m + 16, 8);
    if (get32(m) == kEnd) {
      // The end message must carry the count of data messages as its index and the payload byte
      // total as its stamp. Three 1000-byte payloads need index 3 and stamp 3000, so lost or extra
      // data is detected.
      if (get32(m + 4) != next || static_cast<long long>(stamp) != bytes) return fail("end does not match");
      ended = true;
      return true;
    }
    if (get32(m) != kData || get32(m + 4) != next) return fail("out of order or unknown message");
    if (get32(m + 12) != fnv(m + kHead, static_cast<size_t>(n - kHead))) return fail("checksum");
    const uint64_t at = now_ns();
    // The first message's send stamp starts the goodput span that report measures.
    if (next == 0) first_sent = stamp;
    ++next;
    bytes += n - kHead;
    last_at = at;
    latency_ms.push_back(static_cast<double>(at - stamp) / 1e6);
    return true;
  }
  // Keeps only the first reason. error is written before failed is set, so code that sees failed
  // finds error filled.
  bool fail(const char* why) {
    if (!failed) {
      error = why;
      failed = true;
    }
    return false;
  }
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Produces the local stream: size and pacing of each message.
struct Plan {
  const Options& o;
  uint32_t index = 0;
  long long left;
  explicit Plan(const Options& opt) : o(opt), left(opt.bytes) {}
  bool done() const { return o.msgs > 0 ? index >= static_cast<uint32_t>(o.msgs) : left <= 0; }
  int next_size() const {
    if (o.msgs > 0) return std::clamp(o.size, kHead, kMaxMsg);
    return static_cast<int>(std::min<long long>(left + kHead, kMaxMsg));
  }
  void sent(int size) {
    ++index;
    // Only the payload counts against the byte budget, not the header.
    left -= size - kHead;
  }
  // Message index is due at start + index*every ms, for example 100 ms for index 5 with --every
  // 20. Each wait is measured from start, so delays do not add up. every 0 sends as fast as the
  // transport allows.
  void pace(uint64_t start) const {
    if (o.every <= 0) return;
    const uint64_t due = start + static_cast<uint64_t>(index) * static_cast<uint64_t>(o.every) * 1000000ull;
    const uint64_t t = now_ns();
    if (due > t) std::this_thread::sleep_for(std::chrono::nanoseconds(due - t));
  }
};

// Goodput uses the span from the first message's send stamp to the last arrival: 10,000,000 bytes
// over 2 s gives 40 Mbit/s. Any error, or a missing end message, reports FAILED.
void report(const Received& r, long long sent_bytes, uint32_t sent_msgs, double secs, long resends) {
  const double span = r.last_at > r.first_sent ? static_cast<double>(r.last_at - r.first_sent) / 1e9 : 0.0;
  printf("sent: %lld bytes in %u messages, %.2f s, resends %ld\n", sent_bytes, sent_msgs, secs, resends);
  printf("received: %lld bytes in %u messages, goodput %.2f Mbit/s, latency ms p50 %.1f p99 %.1f\n", r.bytes, r.next,
         span > 0 ? static_cast<double>(r.bytes) * 8 / span / 1e6 : 0.0, percentile(r.latency_ms, 0.5),
         percentile(r.latency_ms, 0.99));
  if (r.failed || !r.ended) {
    printf("result: FAILED (%s)\n", r.error.empty() ? "stream not ended" : r.error.c_str());
  } else {
    printf("result: ok\n");
  }
  fflush(stdout);
}

// ---- UDP through the engine ------------------------------------------------

struct KcpSide {
  // A listener starts unconnected until the first datagram arrives. pushes counts every PUSH
  // segment handed to output, resends included.
  int sock = -1;
  bool connected = false;
  std::atomic<long> pushes{0};
};

// Counts each PUSH even while unconnected, when nothing is sent, and reports len as written
// whatever send returns.
int kcp_output(const char* buf, int len, ikcp_cb*, void* user) {
  auto* s = static_cast<KcpSide*>(user);
  if (ikcp_peek_cmd(buf) == IKCP_CMD_PUSH) s->pushes++;
  // MSG_DONTWAIT drops a datagram that does not fit in the socket buffer instead of blocking the
  // worker.
  if (s->connected) send(s->sock, buf, static_cast<size_t>(len), MSG_DONTWAIT);
  return len;
}

// Three threads: the writer queues messages, the reader pulls them out, and this thread alone does
// socket I/O, input and updates.
int run_kcp(const Options& o) {
  KcpSide side;
  side.sock = socket(AF_INET, SOCK_DGRAM, 0);
  if (o.listen) {
    int one = 1;
    setsockopt(side.sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(side.sock, reinterpret_cast<const sockaddr*>(&o.addr), sizeof o.addr) != 0) {
      perror("kcpcat: bind");
      return 2;
    }
  } else {
    // The connecting side is connected from the start, so kcp_output can use send() without an
    // address.
    if (connect(side.sock, reinterpret_cast<const sockaddr*>(&o.addr), sizeof o.addr) != 0) {
      perror("kcpcat: connect");
      return 2;
    }
    side.connected = true;
  }
  // 4 MiB socket buffers, so bursts of a full window are less likely to overflow.
  int big = 4 << 20;
  setsockopt(side.sock, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(side.sock, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);

  zubo_p2p_block_allocator_t* alloc = zubo_p2p_block_allocator_create(ZUBO_P2P_MBUF_BLOCK_UNIT, 100);
  // Queue capacities are in bytes: each window size times one mbuf.
  zubo_p2p_mbuf_queue* sndq = zubo_p2p_mbuf_queue_create(o.snd_wnd * ZUBO_P2P_MBUF_SIZE, alloc);
  zubo_p2p_mbuf_queue* rcvq = zubo_p2p_mbuf_queue_create(o.rcv_wnd * ZUBO_P2P_MBUF_SIZE, alloc);
  ikcp_cb* kcp = ikcp_create(o.conv, &side, sndq, rcvq);
  if (!alloc || !sndq || !rcvq || !kcp) {
    fprintf(stderr, "kcpcat: out of memory\n");
    return 2;
  }
  ikcp_setoutput(kcp, kcp_output);
  ikcp_wndsize(kcp, o.snd_wnd, o.rcv_wnd);
  // The interval of 10 matches the worker's 10 ms update tick.
  ikcp_nodelay(kcp, 0, 10, 20, 1);
  ikcp_setmtu(kcp, kMtu);

  // stop ends the writer and reader; wrote_all is set only after the end message has been queued.
  std::atomic<bool> stop{false}, wrote_all{false};
  Received rcv;
  long long sent_bytes = 0;
  uint32_t sent_msgs = 0;
  const uint64_t start = now_ns();
  const uint64_t deadline = start + static_cast<uint64_t>(o.timeout_s) * 1000000000ull;

  std::thread writer([&] {
    Plan plan(o);
    uint8_t msg[kMaxMsg];
    for (;;) {
      const bool end = plan.done();
      const int size = end ? kHead : plan.next_size();
      if (!end) plan.pace(start);
      // Waits while the send queue lacks room for one mbuf or twice the send window is already
      // waiting; with snd_wnd 512 it holds at 1024.
      while (!stop && (zubo_p2p_mbuf_queue_room(sndq) < ZUBO_P2P_MBUF_SIZE || ikcp_waitsnd(kcp) >= 2 * o.snd_wnd))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (stop) return;
      zubo_p2p_mbuf* b = zubo_p2p_mbuf_alloc(sndq, IKCP_HEADROOM + size, IKCP_HEADROOM);
      // On allocation failure the loop retries with the plan unchanged, so the same message is
      // rebuilt.
      if (!b) continue;
      build(msg, end ? kEnd : kData, plan.index, size, end ? static_cast<uint64_t>(sent_bytes) : now_ns());
      memcpy(b->data, msg, static_cast<size_t>(size));
      ikcp_send_mbuf(kcp, b, size);
      // Leaves before counting, so the end message is not in sent_bytes or sent_msgs.
      if (end) break;
      plan.sent(size);
      sent_bytes += size - kHead;
      sent_msgs = plan.index;
    }
    wrote_all = true;
  });
  std::thread reader([&] {
    uint8_t buf[ZUBO_P2P_MBUF_SIZE];
    // Polls every 1 ms when nothing is ready, until the stream ends, fails or stop is set.
    while (!stop && !rcv.ended && !rcv.failed) {
      const int n = ikcp_recv_mbufwithdata(kcp, reinterpret_cast<char*>(buf), sizeof buf);
      if (n > 0) {
        rcv.take(buf, n);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });

  // The worker: datagrams in, a flush every 10 ms; lingers after both streams are
  // done so that the peer's last segments are acknowledged.
  uint8_t dgram[65536];
  uint32_t next_tick = now_ms();
  uint64_t quiet_since = 0, sent_done_at = 0;
  for (;;) {
    const uint64_t t = now_ns();
    if (t > deadline) break;
    // Finished once the end message is queued, ikcp_waitsnd is 0, and the peer's stream has ended
    // or failed.
    const bool finished = wrote_all && ikcp_waitsnd(kcp) == 0 && (rcv.ended || rcv.failed);
    if (finished && !sent_done_at) sent_done_at = t;
    // After finishing, leaves after 1 s without datagrams, or at the latest 5 s after finishing,
    // so the peer can still get acknowledgements.
    if (sent_done_at && ((quiet_since && t - quiet_since > 1000000000ull) || t - sent_done_at > 5000000000ull)) break;
    // Milliseconds until the next tick; the signed difference turns an overdue tick into 0 instead
    // of a huge wait.
    const int wait = std::max(0, static_cast<int>(static_cast<int32_t>(next_tick - now_ms())));
    pollfd pfd{side.sock, POLLIN, 0};
    const bool got = poll(&pfd, 1, wait) > 0;
    if (got) quiet_since = 0;
    for (;;) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      // Drains every datagram waiting, without blocking, before the tick check.
      const ssize_t n = recvfrom(side.sock, dgram, sizeof dgram, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0) break;
      if (!side.connected) {
        // The listener connects to the first sender, so its output reaches that peer and the
        // kernel then accepts datagrams only from it.
        connect(side.sock, reinterpret_cast<sockaddr*>(&from), flen);
        side.connected = true;
      }
      // Short datagrams and those with another conv are dropped.
      if (n >= IKCP_OVERHEAD && ikcp_peek_conv(dgram) == o.conv)
        ikcp_input(kcp, reinterpret_cast<char*>(dgram), n, now_ms());
    }
    const uint32_t ms = now_ms();
    if (static_cast<int32_t>(ms - next_tick) >= 0) {
      ikcp_update(kcp, ms);
      next_tick = ms + 10;
    }
    // The quiet period starts at the first poll that sees nothing.
    if (!got && !quiet_since) quiet_since = now_ns();
  }
  stop = true;
  writer.join();
  reader.join();
  const double secs = static_cast<double>(now_ns() - start) / 1e9;
  // Resends are PUSH segments beyond snd_nxt: 1030 pushes with snd_nxt 1000 reports 30.
  report(rcv, sent_bytes, sent_msgs, secs, side.pushes - static_cast<long>(kcp->snd_nxt));
  const bool ok = rcv.ended && !rcv.failed && wrote_all && ikcp_waitsnd(kcp) == 0;
  ikcp_release(kcp);
  zubo_p2p_mbuf_queue_destroy(sndq);
  zubo_p2p_mbuf_queue_destroy(rcvq);
  zubo_p2p_block_allocator_destroy(alloc);
  close(side.sock);
  return ok ? 0 : 1;
}

// ---- plain TCP reference ----------------------------------------------------

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
// Returns false on end of stream or error, even when part of the data was read.
bool read_all(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int run_tcp(const Options& o) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (o.listen) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&o.addr), sizeof o.addr) != 0 || listen(fd, 1) != 0) {
      perror("kcpcat: listen");
      return 2;
    }
    // Accepts one connection, then closes the listening socket.
    const int c = accept(fd, nullptr, nullptr);
    close(fd);
    fd = c;
  } else {
    // Retries every 50 ms for up to 10 s, with a new socket each time, so the listener may start
    // after the connector.
    const uint64_t until = now_ns() + 10000000000ull;
    while (connect(fd, reinterpret_cast<const sockaddr*>(&o.addr), sizeof o.addr) != 0) {
      if (now_ns() > until) {
        perror("kcpcat: connect");
        return 2;
      }
      close(fd);
      fd = socket(AF_INET, SOCK_STREAM, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (fd < 0) return 2;
  int one = 1;
  // Small messages go out at once instead of waiting to be coalesced.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Received rcv;
  long long sent_bytes = 0;
  uint32_t sent_msgs = 0;
  bool wrote = false;
  const uint64_t start = now_ns();
  // The writer thread writes while this thread reads; messages are framed by the length field at
  // offset 8.
  std::thread writer([&] {
    Plan plan(o);
    uint8_t msg[kMaxMsg];
    while (!plan.done()) {
      const int size = plan.next_size();
      plan.pace(start);
      build(msg, kData, plan.index, size, now_ns());
      if (!write_all(fd, msg, static_cast<size_t>(size))) return;
      plan.sent(size);
      sent_bytes += size - kHead;
      sent_msgs = plan.index;
    }
    build(msg, kEnd, plan.index, kHead, static_cast<uint64_t>(sent_bytes));
    // wrote is true only if the end message went out whole.
    wrote = write_all(fd, msg, kHead);
  });
  uint8_t buf[kMaxMsg];
  while (!rcv.ended && !rcv.failed) {
    if (!read_all(fd, buf, kHead)) break;
    const uint32_t n = get32(buf + 8);
    // The length is bounded to kHead..kMaxMsg before the rest is read, so buf cannot overflow.
    if (n < kHead || n > kMaxMsg || !read_all(fd, buf + kHead, n - kHead)) {
      rcv.fail("bad length");
      break;
    }
    rcv.take(buf, static_cast<int>(n));
  }
  writer.join();
  // Both ends are read (nothing follows the peer's end message), so closing sends
  // no reset; a tunnel that cannot half-close is fine with that.
  tcp_info info{};
  socklen_t ilen = sizeof info;
  // The kernel's retransmit count is reported as resends.
  getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &ilen);
  close(fd);
  report(rcv, sent_bytes, sent_msgs, static_cast<double>(now_ns() - start) / 1e9, info.tcpi_total_retrans);
  return rcv.ended && !rcv.failed && wrote ? 0 : 1;
}

bool parse_addr(const char* text, sockaddr_in* out) {
  const char* colon = strrchr(text, ':');
  if (!colon) return false;
  const std::string host(text, colon);
  char* end = nullptr;
  const long port = strtol(colon + 1, &end, 10);
  if (*end || port <= 0 || port > 65535) return false;
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1;
}

int usage() {
  fprintf(stderr,
          "usage: kcpcat --listen|--connect ADDR:PORT [--conv N] [--wnd S,R]\n"
          "              [--bytes N | --msgs N --size B --every MS] [--tcp] [--timeout S]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool have_addr = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    // Base 0 also accepts hex such as 0x10. The value is consumed even when it fails, but usage()
    // returns in that case anyway.
    auto num = [&](long long lo, long long hi, long long* out) {
      if (!v) return false;
      char* end = nullptr;
      *out = strtoll(v, &end, 0);
      ++i;
      return *end == '\0' && *out >= lo && *out <= hi;
    };
    long long n = 0;
    if (a == "--listen" || a == "--connect") {
      o.listen = a == "--listen";
      if (!v || !parse_addr(v, &o.addr)) return usage();
      have_addr = true;
      ++i;
    } else if (a == "--conv") {
      if (!num(0, 0xFFFFFFFFll, &n)) return usage();
      o.conv = static_cast<uint32_t>(n);
    } else if (a == "--wnd") {
      // Both windows are given as "S,R", each from 1 to 4096.
      if (!v || sscanf(v, "%d,%d", &o.snd_wnd, &o.rcv_wnd) != 2 || o.snd_wnd < 1 || o.rcv_wnd < 1 ||
          o.snd_wnd > 4096 || o.rcv_wnd > 4096)
        return usage();
      ++i;
    } else if (a == "--bytes") {
      if (!num(0, 1ll << 40, &o.bytes)) return usage();
    } else if (a == "--msgs") {
      if (!num(1, 1 << 30, &n)) return usage();
      o.msgs = static_cast<long>(n);
    } else if (a == "--size") {
      if (!num(kHead, kMaxMsg, &n)) return usage();
      o.size = static_cast<int>(n);
    } else if (a == "--every") {
      if (!num(0, 60000, &n)) return usage();
      o.every = static_cast<int>(n);
    } else if (a == "--timeout") {
      if (!num(1, 86400, &n)) return usage();
      o.timeout_s = static_cast<int>(n);
    } else if (a == "--tcp") {
      o.tcp = true;
    } else {
      return usage();
    }
  }
  // An address is required, and --bytes cannot be combined with --msgs.
  if (!have_addr || (o.bytes > 0 && o.msgs > 0)) return usage();
  return o.tcp ? run_tcp(o) : run_kcp(o);
}
