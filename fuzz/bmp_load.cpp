// A picture file on the board loaded as the OSD loads it: into an image and into
// a canvas of exactly its stride and height, in the format the first byte picks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/Media/loadbmp/loadbmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int format = data[0] & 7;
  const uint16_t canvas_side = static_cast<uint16_t>(8 + (data[1] & 0x3F));
  fuzz::write_board_file("/customer/res/logo.bmp", std::string_view(reinterpret_cast<const char*>(data + 2), size - 2));
  const std::string path = fuzz::board_root() + "/customer/res/logo.bmp";

  OsdImage image{};
  if (LoadImageEx(path.c_str(), &image, format) == 0) {
    fuzz::check(image.width > 0 && image.height > 0 && image.stride >= image.width, "image of no size");
    fuzz::check(image.data.size() == static_cast<size_t>(image.stride) * image.height, "image data size differs");
  }

  // A canvas of 4-byte pixels, canvas_side wide and high, nothing spare.
  const uint32_t stride = canvas_side * 4u;
  std::vector<uint8_t> pixels(static_cast<size_t>(stride) * canvas_side);
  MI_RGN_CanvasInfo_t canvas{};
  canvas.pVirtAddr = pixels.data();
  canvas.stSize.u16Width = canvas_side;
  canvas.stSize.u16Height = canvas_side;
  canvas.u32Stride = stride;
  LoadCanvasEx(path.c_str(), &canvas, format);
  return 0;
}
