// A phone's channel-0 byte stream through the command reader: the first input
// byte seeds how the stream is cut into reads (each at most the room the reader
// names), the rest is the stream. The records must be those of a whole-stream
// parse: header fields as sent, the payload as sent with zero words after it, a
// record without the magic marked refused, and the stream ends at the first
// header whose payload exceeds 240 bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_session.h"

namespace {

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint32_t cut = data[0] * 2654435761u + 1;  // read sizes from a small generator
  const uint8_t* stream = data + 1;
  const size_t n = size - 1;
  static p2p_cmd_reader_t r;
  p2p_cmd_reader_reset(&r);
  size_t at = 0;      // bytes of the stream read
  size_t record = 0;  // where the current record starts
  while (at < n) {
    uint32_t room = 0;
    uint8_t* into = p2p_cmd_reader_room(&r, &room);
    fuzz::check(room > 0 && room <= sizeof(r.buf), "room");
    fuzz::check(into >= r.buf && into + room <= r.buf + sizeof(r.buf), "room inside the buffer");
    cut = cut * 1103515245u + 12345u;
    uint32_t take = 1 + (cut >> 16) % room;
    if (take > n - at) take = static_cast<uint32_t>(n - at);
    memcpy(into, stream + at, take);
    at += take;
    const int rc = p2p_cmd_reader_add(&r, take, 0);
    const uint8_t* rec = stream + record;
    if (rc == P2P_CMD_MORE) continue;
    // A whole header has been read.
    fuzz::check(at - record >= sizeof(p2p_cmd_head_t), "result before a whole header");
    const uint32_t len = le32(rec + 16);
    if (rc == P2P_CMD_TOO_LONG) {
      fuzz::check(len > P2P_CMD_PAYLOAD_MAX, "refused a payload within the limit");
      fuzz::check(at - record == sizeof(p2p_cmd_head_t), "read past a refused header");
      return 0;  // the session closes
    }
    fuzz::check(rc == (le32(rec) == P2P_MAGIC ? P2P_CMD_RECORD : P2P_CMD_BAD_MAGIC), "result");
    fuzz::check(len <= P2P_CMD_PAYLOAD_MAX, "accepted a payload above the limit");
    fuzz::check(at - record == sizeof(p2p_cmd_head_t) + len, "record length");
    fuzz::check(r.head.magic == le32(rec) && r.head.req_id == le32(rec + 4) && r.head.reserved == le32(rec + 8) &&
                    r.head.cmd == le16(rec + 12) && r.head.sub == le16(rec + 14) && r.head.len == len,
                "header fields");
    const auto* words = reinterpret_cast<const uint8_t*>(r.words);
    fuzz::check(memcmp(words, rec + sizeof(p2p_cmd_head_t), len) == 0, "payload");
    for (size_t i = len; i < sizeof(r.words); ++i) fuzz::check(words[i] == 0, "words after the payload");
    p2p_cmd_reader_reset(&r);
    record = at;
  }
  // The stream ended inside a record: it is still being gathered.
  uint32_t room = 0;
  p2p_cmd_reader_room(&r, &room);
  const size_t left = n - record;
  if (left < sizeof(p2p_cmd_head_t)) {
    fuzz::check(room == sizeof(p2p_cmd_head_t) - left, "header room");
  } else {
    fuzz::check(room == sizeof(p2p_cmd_head_t) + le32(stream + record + 16) - left, "payload room");
  }
  return 0;
}
