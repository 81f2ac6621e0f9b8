// Bytes a LAN client sends to the TCP control server: reassembled in reads of the
// size of byte 1 and each whole frame processed as the server does. Byte 0: bit 0
// the device is activated (local key, else the pre-activation key), bit 1 each
// frame's payload is first encrypted here under the command key (DP commands:
// framed by the LAN codec) so that the JSON handlers are reached, bit 2 the device
// upgrades. Every frame found is well formed; every answer has the request's type
// (the heartbeat's: sequence 0), return code 0 or 1, and a text with code 1;
// no frame shows the local key before activation, nor a heartbeat.
// The same bytes are also checked as one AP-mode datagram.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "zubo_adapter/mem_pool.h"
#include "zubo_iot_sdk/frame_codec.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/gw_dev_map.h"
#include "zubo_iot_sdk/lan_cmd.h"
#include "zubo_iot_sdk/lan_keys.h"
#include "zubo_iot_sdk/lpc_stream.h"

namespace {

struct Expect {
  const LpcFrame* req;
};

void check_answer(void* arg, uint32_t seq, uint32_t type, uint32_t ret_code, const char* text, bool) {
  const LpcFrame& req = *static_cast<Expect*>(arg)->req;
  fuzz::check(type == req.type, "answer of another type");
  fuzz::check(seq == (req.type == LPC_TP_HEARTBEAT ? 0 : req.seq), "answer with a wrong sequence");
  fuzz::check(ret_code <= 1, "return code beyond 1");
  fuzz::check(ret_code == 0 || (text != nullptr && text[0] != '\0'), "error answer without text");
}

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  fuzz::board_root();
  GwCntl* gw = get_gw_cntl();
  CreateMutexAndInit(&gw->mutex);
  CreateMutexAndInit(&gw->dev_mutex);
  gw->dev_map = hashmap_create(GW_DEV_MAP_BUCKETS, nullptr, nullptr);
  snprintf(gw->gw_if.id, sizeof gw->gw_if.id, "%s", "6c1234567890abcdefgh");
  snprintf(gw->gw_if.lpv, sizeof gw->gw_if.lpv, "%s", "3.3");
  snprintf(gw->gw_ai.lckey, sizeof gw->gw_ai.lckey, "%s", "fedcba9876543210");
}

// The frame with its payload encrypted under the command key (or framed by the
// codec); false when that cannot be done.
bool encrypted(const LpcFrame& f, LpcFrame* out, std::vector<uint8_t>* store) {
  uint8_t* enc = nullptr;
  uint32_t enc_len = 0;
  int rc = 0;
  if (f.type == LPC_TP_DP_CMD || f.type == LPC_TP_DP_CMD_2) {
    const std::string text(reinterpret_cast<const char*>(f.payload), f.payload_len);
    rc = pack_data_with_cmd(FRAME_CMD_LAN, text.c_str(), 0, f.seq, &enc, &enc_len);
  } else if (f.payload_len != 0) {
    uint8_t key[LAN_KEY_LEN];
    rc = lan_cmd_key(key);
    if (rc == 0) rc = encrpt_lan_msg(f.payload, f.payload_len, &enc, &enc_len, key);
  } else {
    return false;
  }
  if (rc != 0) return false;
  store->assign(enc, enc + enc_len);
  Free(enc);
  *out = f;
  out->payload = store->data();
  out->payload_len = static_cast<uint32_t>(store->size());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  setup();
  const uint8_t flags = data[0];
  const size_t chunk = data[1] == 0 ? 1 : data[1];
  set_gw_wsm_stat((flags & 1) != 0 ? GW_ACTIVATED : GW_REGISTERED);
  set_gw_ext_stat((flags & 4) != 0 ? EXT_STAT_UPGRADING : EXT_STAT_NORMAL);
  data += 2;
  size -= 2;

  LpcReplayGuard replay;
  LpcStream stream;
  size_t pos = 0;
  while (pos < size) {
    const std::span<uint8_t> room = stream.space();
    fuzz::check(!room.empty(), "no room for a read");
    const size_t n = std::min({chunk, room.size(), size - pos});
    memcpy(room.data(), data + pos, n);
    stream.commit(static_cast<uint32_t>(n));
    pos += n;
    LpcFrame f;
    while (stream.next(&f)) {
      fuzz::check(f.total >= LPC_MIN_FRAME && f.total <= LPC_FRAME_MAX, "frame length out of range");
      fuzz::check(f.payload_len + 24 == f.total, "payload does not fit the frame");
      fuzz::check(lpc_get_be32(f.payload - 16) == LPC_PREFIX, "frame without its prefix");
      fuzz::check(lpc_get_be32(f.payload + f.payload_len + 4) == LPC_SUFFIX, "frame without its suffix");
      LpcFrame use = f;
      std::vector<uint8_t> store;
      if ((flags & 2) != 0 && !encrypted(f, &use, &store)) use = f;
      Expect expect{&use};
      const bool keyed = __lan_protocol_process({-1, &replay, 300, &expect, check_answer}, use);
      fuzz::check(!keyed || ((flags & 1) != 0 && f.type != LPC_TP_HEARTBEAT), "keyed without the local key");
    }
  }
  // The same bytes as one datagram of at most 256 bytes.
  const uint32_t dgram = static_cast<uint32_t>(std::min<size_t>(size, 256));
  LpcFrame d;
  if (dgram >= LPC_MIN_FRAME && lpc_frame_check(data, dgram, dgram - LPC_HEAD_LEN, &d) == LPC_CHECK_OK) {
    fuzz::check(d.total <= dgram, "datagram frame beyond the datagram");
  }
  return 0;
}
