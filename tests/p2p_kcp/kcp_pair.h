#pragma once
// Two KCP engines joined by an in-process datagram pipe on a virtual clock.
// A script decides the fate of every datagram (drop, refuse, duplicate, delay); the
// packet-process hook is a fake cipher (XOR) that can be told to fail.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "p2p/src/kcp/ikcp.h"
#include "p2p/src/zubo_mbuf.h"

namespace kcp_test {

constexpr uint8_t kCipherKey = 0x5A;

struct Fate {
  bool drop = false;     // lost on the wire
  bool refuse = false;   // the output refuses it: it never left (no transport took it)
  int copies = 1;        // 2 duplicates the datagram
  uint32_t delay = 20;   // ms on the wire; differing delays reorder
};

// One datagram as the receiving side saw it.
struct Datagram {
  uint32_t time;
  int from;
  std::string bytes;
};

// What the hook does with a payload: decrypt, or fail with a chosen result.
struct HookPlan {
  int fail_index = -1;      // message index (first 4 payload bytes) to fail on
  int fail_times = 0;       // how many times it fails
  int fail_result = -1;     // the result returned instead (negative or too long)
  int calls = 0;
};

struct Side {
  zubo_p2p_mbuf_queue* sndq = nullptr;
  zubo_p2p_mbuf_queue* rcvq = nullptr;
  ikcp_cb* kcp = nullptr;
  int index = 0;
  struct Pair* pair = nullptr;
  HookPlan hook;
  std::vector<Datagram> sent;  // every datagram that left this side
};

struct PairConfig {
  int snd_buffer = 512 * 1600;
  int rcv_buffer = 512 * 1600;
  int snd_wnd = 0;  // 0: engine default
  int rcv_wnd = 0;
  int interval = 10;
  int resend = 20;
  int nodelay = 0;
  int nocwnd = 1;
  uint32_t start_time = 0;
  bool cipher = true;
};

struct Pair {
  explicit Pair(const PairConfig& cfg = {});
  ~Pair();
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  // Queues msg on side s (encrypted when the cipher is on); the send result.
  int write(int s, const std::string& msg);
  // One receive call of at most size bytes on side s ("" when nothing is ready).
  std::string read(int s, int size = 1600);
  // Advances the clock by ms in 1 ms steps: delivers due datagrams, updates both.
  void run(uint32_t ms);
  // Feeds raw bytes to side s as if from the wire; the input result.
  int inject(int s, const std::string& bytes);
  // Side 1 is not updated and sees no datagrams while detached (a bare engine).
  void detach_peer() { detached = true; }

  PairConfig cfg;
  zubo_p2p_block_allocator_t* alloc = nullptr;
  Side side[2];
  uint32_t now;
  bool detached = false;
  std::function<Fate(int from, const std::string& dgram)> script;

 private:
  struct InFlight {
    uint32_t at;
    uint64_t order;
    int to;
    std::string bytes;
  };
  std::vector<InFlight> wire_;
  uint64_t order_ = 0;
  static int output(const char* buf, int len, ikcp_cb* kcp, void* user);
  static int hook(void* user, const char* data, int len, char* dst);
};

// Header fields to wire bytes, and a segment of a datagram as bytes.
std::string segment(const ikcp_header& h, const std::string& payload = "");
// Decodes every segment header of a datagram.
std::vector<ikcp_header> headers_of(const std::string& dgram);

// Test message: index, length, bytes derived from both, and a checksum.
std::string make_message(uint32_t index, size_t size);
// Index of a well-formed message, or -1.
long check_message(const std::string& msg);

}  // namespace kcp_test
