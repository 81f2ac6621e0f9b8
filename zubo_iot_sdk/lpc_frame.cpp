// Frames of the LAN channel: checking an app frame, building a device frame.
#include "zubo_iot_sdk/lpc_frame.h"

#include <cstring>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/crc32.h"

uint32_t lpc_get_be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void lpc_put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

int lpc_frame_check(const uint8_t* buf, uint32_t avail, uint32_t l_max, LpcFrame* out) {
  uint8_t prefix[4];
  lpc_put_be32(prefix, LPC_PREFIX);
  if (memcmp(buf, prefix, avail < 4 ? avail : 4) != 0) return LPC_CHECK_NO_PREFIX;
  if (avail < LPC_HEAD_LEN) return LPC_CHECK_SHORT;
  // L is checked before any arithmetic on it.
  const uint32_t l = lpc_get_be32(buf + 12);
  if (l < LPC_APP_L_MIN || l > l_max) return LPC_CHECK_BAD_LEN;
  out->total = l + LPC_HEAD_LEN;
  if (avail < out->total) return LPC_CHECK_SHORT;
  if (lpc_get_be32(buf + 12 + l) != LPC_SUFFIX) return LPC_CHECK_BAD_TAIL;
  out->seq = lpc_get_be32(buf + 4);
  out->type = lpc_get_be32(buf + 8);
  out->payload = buf + LPC_HEAD_LEN;
  out->payload_len = l - LPC_APP_L_MIN;
  return LPC_CHECK_OK;
}

uint8_t* __mlp_gw_send_da(uint32_t seq, uint32_t type, uint32_t ret_code, const uint8_t* payload, uint32_t len,
                          uint32_t* out_len) {
  // The CRC routine takes a 16-bit length.
  if (len > 0xFFFFu - 20) {
    PR_ERR("payload too long %u", len);
    return nullptr;
  }
  const uint32_t total = len + LPC_DEV_OVERHEAD;
  auto* frame = static_cast<uint8_t*>(Malloc(static_cast<int>(total)));
  if (frame == nullptr) {
    PR_ERR("Malloc Fails %u", total);
    return nullptr;
  }
  lpc_put_be32(frame, LPC_PREFIX);
  lpc_put_be32(frame + 4, seq);
  lpc_put_be32(frame + 8, type);
  lpc_put_be32(frame + 12, len + 12);
  lpc_put_be32(frame + 16, ret_code);
  if (len != 0) memcpy(frame + 20, payload, len);
  lpc_put_be32(frame + 20 + len, crc32_checksum(frame, static_cast<uint16_t>(len + 20)));
  lpc_put_be32(frame + 24 + len, LPC_SUFFIX);
  *out_len = total;
  return frame;
}
