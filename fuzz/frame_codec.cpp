// Received cloud and LAN frames: the first byte picks the layout (2.1 or 2.2 on
// MQTT, 3.1 or 3.3 on the LAN), the rest is the frame, read from a buffer of its
// exact size. A frame that parses yields a NUL-terminated text that (binary
// layouts) ends with "}"; what the codec packs parses back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "zubo_adapter/mem_pool.h"
#include "zubo_iot_sdk/frame_codec.h"
#include "zubo_iot_sdk/gw_cntl.h"

namespace {

struct Layout {
  int cmd;
  const char* pv;
  const char* lpv;
  bool text;
};
constexpr Layout kLayouts[] = {
    {FRAME_CMD_MQTT, "2.1", "3.3", true},
    {FRAME_CMD_MQTT, "2.2", "3.3", false},
    {FRAME_CMD_LAN, "2.2", "3.1", true},
    {FRAME_CMD_LAN, "2.2", "3.3", false},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Layout& l = kLayouts[data[0] % 4];
  GwCntl* gw = get_gw_cntl();
  snprintf(gw->gw_if.pv, sizeof gw->gw_if.pv, "%s", l.pv);
  snprintf(gw->gw_if.lpv, sizeof gw->gw_if.lpv, "%s", l.lpv);
  snprintf(gw->gw_ai.lckey, sizeof gw->gw_ai.lckey, "%s", "a1b2c3d4e5f6g7h8");
  const size_t len = size - 1;
  std::unique_ptr<uint8_t[]> frame(new uint8_t[len ? len : 1]);
  std::memcpy(frame.get(), data + 1, len);
  uint8_t* out = nullptr;
  if (parse_data_with_cmd(l.cmd, frame.get(), static_cast<uint32_t>(len), &out) != 0) {
    fuzz::check(out == nullptr, "a refused frame handed out a buffer");
    return 0;
  }
  const std::string text(reinterpret_cast<const char*>(out));
  Free(out);
  if (!l.text) fuzz::check(!text.empty() && text.back() == '}', "binary plaintext does not end with }");
  // Packing the text as MQTT data and parsing it again gives the same data back.
  uint8_t* packed = nullptr;
  uint32_t packed_len = 0;
  if (pack_data_with_cmd(FRAME_CMD_MQTT, text.c_str(), 1, 1, &packed, &packed_len) != 0) return 0;
  uint8_t* again = nullptr;
  fuzz::check(parse_data_with_cmd(FRAME_CMD_MQTT, packed, packed_len, &again) == 0, "own frame refused");
  fuzz::check(std::strstr(reinterpret_cast<const char*>(again), text.c_str()) != nullptr, "own frame lost the data");
  Free(packed);
  Free(again);
  return 0;
}
