/*
 * Builds two KCP engines joined by a simulated wire on a virtual millisecond clock, plus helpers
 * that craft and parse segment headers and self-checking test messages. Each Side is its engine's
 * user pointer, so the static output and hook callbacks recover the side and its Pair. Outgoing
 * datagrams go through the optional script, are logged in the sender's sent list and queued in
 * wire_ with a due time. run() hands them to the other side in due order, then updates the
 * engines. write() XORs payloads with kCipherKey and the hook XORs them back, both switched on by
 * cfg.cipher.
 */
#include "tests/p2p_kcp/kcp_pair.h"

#include <algorithm>
#include <cstring>

namespace kcp_test {

namespace {

void xor_bytes(char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>(p[i] ^ kCipherKey);
}

uint32_t sum32(const std::string& s, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<uint8_t>(s[i])) * 16777619u;
  return h;
}

uint32_t le32(const char* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

}  // namespace

Pair::Pair(const PairConfig& c) : cfg(c), now(c.start_time) {
  alloc = zubo_p2p_block_allocator_create(ZUBO_P2P_MBUF_BLOCK_UNIT, 100);
  for (int i = 0; i < 2; ++i) {
    Side& sd = side[i];
    sd.index = i;
    sd.pair = this;
    sd.sndq = zubo_p2p_mbuf_queue_create(cfg.snd_buffer, alloc);
    sd.rcvq = zubo_p2p_mbuf_queue_create(cfg.rcv_buffer, alloc);
    // Both engines share conversation id 7, and the Side pointer becomes the user value each
    // callback receives.
    sd.kcp = ikcp_create(7, &sd, sd.sndq, sd.rcvq);
    ikcp_setoutput(sd.kcp, &Pair::output);
    if (cfg.cipher) ikcp_set_pkt_process(sd.kcp, &Pair::hook);
    ikcp_wndsize(sd.kcp, cfg.snd_wnd, cfg.rcv_wnd);
    ikcp_nodelay(sd.kcp, cfg.nodelay, cfg.interval, cfg.resend, cfg.nocwnd);
    ikcp_setmtu(sd.kcp, 1400);
  }
}

Pair::~Pair() {
  for (Side& sd : side) {
    ikcp_release(sd.kcp);
    zubo_p2p_mbuf_queue_destroy(sd.sndq);
    zubo_p2p_mbuf_queue_destroy(sd.rcvq);
  }
  zubo_p2p_block_allocator_destroy(alloc);
}

int Pair::write(int s, const std::string& msg) {
  Side& sd = side[s];
  // IKCP_HEADROOM is reserved in front of the payload; a null buffer is reported as -100.
  zubo_p2p_mbuf* b = zubo_p2p_mbuf_alloc(sd.sndq, IKCP_HEADROOM + static_cast<int>(msg.size()), IKCP_HEADROOM);
  if (!b) return -100;
  memcpy(b->data, msg.data(), msg.size());
  if (cfg.cipher) xor_bytes(reinterpret_cast<char*>(b->data), msg.size());
  const int rc = ikcp_send_mbuf(sd.kcp, b, static_cast<int>(msg.size()));
  if (rc != 0 && sd.kcp->stream) zubo_p2p_mbuf_free(b);  // refused in stream mode: still ours
  return rc;
}

std::string Pair::read(int s, int size) {
  std::string out(static_cast<size_t>(size), '\0');
  const int n = ikcp_recv_mbufwithdata(side[s].kcp, out.data(), size);
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

int Pair::inject(int s, const std::string& bytes) {
  return ikcp_input(side[s].kcp, bytes.data(), static_cast<long>(bytes.size()), now);
}

void Pair::run(uint32_t ms) {
  for (uint32_t i = 0; i < ms; ++i) {
    ++now;
    // Ordering by signed difference keeps due times right across uint32 wrap: after start_time
    // 0xFFFFFFF8, a datagram due at 5 compares as 13 ms later, not earlier; equal times keep send
    // order through order_.
    std::stable_sort(wire_.begin(), wire_.end(), [](const InFlight& a, const InFlight& b) {
      return static_cast<int32_t>(a.at - b.at) < 0 || (a.at == b.at && a.order < b.order);
    });
    size_t due = 0;
    while (due < wire_.size() && static_cast<int32_t>(now - wire_[due].at) >= 0) ++due;
    // Due datagrams are moved out before delivery, so anything an engine outputs during this step
    // lands in wire_ and, even with delay 0, arrives no earlier than the next millisecond.
    std::vector<InFlight> arriving(wire_.begin(), wire_.begin() + static_cast<long>(due));
    wire_.erase(wire_.begin(), wire_.begin() + static_cast<long>(due));
    for (const InFlight& f : arriving) {
      if (detached && f.to == 1) continue;
      ikcp_input(side[f.to].kcp, f.bytes.data(), static_cast<long>(f.bytes.size()), now);
    }
    ikcp_update(side[0].kcp, now);
    if (!detached) ikcp_update(side[1].kcp, now);
  }
}

int Pair::output(const char* buf, int len, ikcp_cb*, void* user) {
  Side* sd = static_cast<Side*>(user);
  Pair* p = sd->pair;
  std::string bytes(buf, static_cast<size_t>(len));
  const Fate fate = p->script ? p->script(sd->index, bytes) : Fate{};
  // A refused datagram is a failed output for the engine and is not recorded in sent.
  if (fate.refuse) return -1;
  sd->sent.push_back({p->now, sd->index, bytes});
  // A dropped datagram still counts as sent and returns len, so the engine cannot tell it was
  // lost; copies 0 behaves the same.
  if (fate.drop) return len;
  for (int c = 0; c < fate.copies; ++c) p->wire_.push_back({p->now + fate.delay, p->order_++, 1 - sd->index, bytes});
  return len;
}

int Pair::hook(void* user, const char* data, int len, char* dst) {
  Side* sd = static_cast<Side*>(user);
  HookPlan& h = sd->hook;
  h.calls++;
  memcpy(dst, data, static_cast<size_t>(len));
  xor_bytes(dst, static_cast<size_t>(len));
  // The index is read from the decrypted bytes, so fail_index matches make_message's first field;
  // each match spends one of fail_times and returns fail_result instead of len.
  if (h.fail_times > 0 && len >= 4 && static_cast<int>(le32(dst)) == h.fail_index) {
    h.fail_times--;
    return h.fail_result;
  }
  return len;
}

std::string segment(const ikcp_header& h, const std::string& payload) {
  std::string out(IKCP_OVERHEAD, '\0');
  ikcp_encode_header(h, reinterpret_cast<uint8_t*>(out.data()));
  return out + payload;
}

std::vector<ikcp_header> headers_of(const std::string& dgram) {
  std::vector<ikcp_header> out;
  size_t off = 0;
  while (off + IKCP_OVERHEAD <= dgram.size()) {
    const ikcp_header h = ikcp_decode_header(reinterpret_cast<const uint8_t*>(dgram.data()) + off);
    out.push_back(h);
    // Each header's len skips its payload; a len running past the datagram still yields that
    // header, then ends the walk.
    off += IKCP_OVERHEAD + h.len;
  }
  return out;
}

std::string make_message(uint32_t index, size_t size) {
  // Sizes below 12 become 12, since index, length and checksum take 4 bytes each; bytes 8 to
  // size-5 hold the pattern.
  size = std::max<size_t>(size, 12);
  std::string m(size, '\0');
  memcpy(m.data(), &index, 4);
  const auto len = static_cast<uint32_t>(size);
  memcpy(m.data() + 4, &len, 4);
  for (size_t i = 8; i < size - 4; ++i) m[i] = static_cast<char>((index * 131 + i * 7) & 0xFF);
  const uint32_t sum = sum32(m, size - 4);
  memcpy(m.data() + size - 4, &sum, 4);
  return m;
}

long check_message(const std::string& msg) {
  if (msg.size() < 12) return -1;
  if (le32(msg.data() + 4) != msg.size()) return -1;
  if (le32(msg.data() + msg.size() - 4) != sum32(msg, msg.size() - 4)) return -1;
  return static_cast<long>(le32(msg.data()));
}

}  // namespace kcp_test
