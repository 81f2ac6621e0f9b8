// The KCP engine's input over arbitrary datagrams. The bytes are a sequence of
// datagrams, each behind a 2-byte little-endian length; between datagrams the
// clock moves and the engine flushes; whatever became readable is read.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "p2p/src/kcp/ikcp.h"
#include "p2p/src/zubo_mbuf.h"

namespace {

int discard(const char*, int len, ikcp_cb*, void*) { return len; }

// Copies, or fails the way a broken decryption would, chosen by the first byte.
int process(void*, const char* data, int len, char* dst) {
  memcpy(dst, data, static_cast<size_t>(len));
  if (len == 0) return 0;
  switch (static_cast<uint8_t>(data[0])) {
    case 0xFF: return -1;
    case 0xFE: return len + 1;
    case 0xFD: return len / 2;
    default: return len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zubo_p2p_block_allocator_t* alloc = zubo_p2p_block_allocator_create(ZUBO_P2P_MBUF_BLOCK_UNIT, 100);
  zubo_p2p_mbuf_queue* sndq = zubo_p2p_mbuf_queue_create(32 * 1600, alloc);
  zubo_p2p_mbuf_queue* rcvq = zubo_p2p_mbuf_queue_create(32 * 1600, alloc);
  ikcp_cb* kcp = ikcp_create(1, nullptr, sndq, rcvq);
  ikcp_setoutput(kcp, discard);
  ikcp_set_pkt_process(kcp, process);
  ikcp_wndsize(kcp, 16, 32);
  ikcp_nodelay(kcp, 0, 10, 2, 1);
  // Something of our own in flight, so that acknowledgements find segments.
  for (int i = 0; i < 4; ++i) {
    zubo_p2p_mbuf* b = zubo_p2p_mbuf_alloc(sndq, IKCP_HEADROOM + 100, IKCP_HEADROOM);
    if (b) ikcp_send_mbuf(kcp, b, 100);
  }
  uint32_t now = 1000;
  ikcp_update(kcp, now);
  char out[1600];
  size_t off = 0;
  while (off + 2 <= size) {
    const size_t len = data[off] | static_cast<size_t>(data[off + 1]) << 8;
    off += 2;
    const size_t n = len < size - off ? len : size - off;
    ikcp_input(kcp, reinterpret_cast<const char*>(data + off), static_cast<long>(n), now);
    off += n;
    now += 37;
    ikcp_update(kcp, now);
    while (ikcp_recv_mbufwithdata(kcp, out, 700) > 0) {
    }
  }
  ikcp_release(kcp);
  zubo_p2p_mbuf_queue_destroy(sndq);
  zubo_p2p_mbuf_queue_destroy(rcvq);
  zubo_p2p_block_allocator_destroy(alloc);
  return 0;
}
