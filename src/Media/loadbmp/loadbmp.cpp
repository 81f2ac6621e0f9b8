// BMP loader: headers, rows flipped to top-down and pixels converted to the
// overlay pixel formats.
#include "src/Media/loadbmp/loadbmp.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/board_root.h"

namespace {

constexpr size_t kFileHeader = 14;
constexpr size_t kInfoHeader = 44;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

struct Bits {
  int a, r, g, b;
};

// Channel bits of the 16-bit formats; false for the others.
bool bits_of(int format, Bits* out) {
  static constexpr Bits kBits[5] = {{0, 4, 4, 4}, {4, 4, 4, 4}, {0, 5, 5, 5}, {0, 5, 6, 5}, {1, 5, 5, 5}};
  if (format < 0 || format > 4) return false;
  *out = kBits[format];
  return true;
}

int bytes_per_pixel(int format) { return format == kOsdRgb888 || format == kOsdArgb8888 ? 4 : 2; }

// Reads the headers from an open file.
int read_header(FILE* f, BmpHeader* h) {
  uint8_t buf[kFileHeader + kInfoHeader];
  if (std::fread(buf, 1, 2, f) != 2 || buf[0] != 'B' || buf[1] != 'M') {
    std::printf("not bitmap file\n");
    return -1;
  }
  if (std::fread(buf + 2, 1, sizeof buf - 2, f) != sizeof buf - 2) {
    std::printf("fread (%d*%d)error!line:%d\n", 1, static_cast<int>(sizeof buf - 2), __LINE__);
    return -1;
  }
  const uint8_t* info = buf + kFileHeader;
  *h = {le32(buf + 2), le32(buf + 10), le32(info), static_cast<int32_t>(le32(info + 4)),
        static_cast<int32_t>(le32(info + 8)), le16(info + 12), le16(info + 14), le32(info + 16)};
  return 0;
}

File open_bmp(const char* path) {
  if (!path) {
    std::printf("OSD_LoadBMP: filename=NULL\n");
    return nullptr;
  }
  File f(plat_fopen(path, "rb"));
  if (!f) std::printf("Open file faild:%s!\n", path);
  return f;
}

// True when pixels of src_bytes convert to the format: 24-bit to every
// format but 5; 16-bit and 32-bit are copied, so only to formats of their own
// pixel size.
bool supported(int src_bytes, int format) {
  if (format < 0 || format > kOsdArgb8888) return false;
  if (src_bytes == 3) return format != 5;
  return src_bytes == bytes_per_pixel(format);
}

// One target pixel of a source pixel of a supported pairing.
void convert_pixel(const uint8_t* src, int src_bytes, int format, uint8_t* dst) {
  Bits bits{};
  if (src_bytes == 3 && bits_of(format, &bits)) {
    const int value = ((1 << bits.a) - 1) << (bits.r + bits.g + bits.b) | (src[2] >> (8 - bits.r)) << (bits.g + bits.b) |
                      (src[1] >> (8 - bits.g)) << bits.b | src[0] >> (8 - bits.b);
    dst[0] = static_cast<uint8_t>(value);
    dst[1] = static_cast<uint8_t>(value >> 8);
  } else if (src_bytes == 3) {
    std::memcpy(dst, src, 3);
    dst[3] = 255;
  } else {
    std::memcpy(dst, src, static_cast<size_t>(src_bytes));
  }
}

// Loads the pixels of `path` top-down into rows of `stride` bytes at `out`
// (height rows of width pixels); the caller checked the size and the pairing.
int load_pixels(FILE* f, const BmpHeader& h, int format, uint8_t* out, uint32_t stride) {
  const int src_bytes = h.bitCount / 8;
  const size_t row_bytes = (static_cast<size_t>(h.width) * src_bytes + 3) & ~static_cast<size_t>(3);
  std::unique_ptr<uint8_t[]> rows(new (std::nothrow) uint8_t[row_bytes * static_cast<size_t>(h.height)]);
  if (!rows) {
    std::printf("not enough memory to malloc!\n");
    return -1;
  }
  if (std::fseek(f, static_cast<long>(h.dataOffset), SEEK_SET) != 0 ||
      std::fread(rows.get(), row_bytes, static_cast<size_t>(h.height), f) != static_cast<size_t>(h.height)) {
    std::printf("fread (%d*%d)error!line:%d\n", static_cast<int>(row_bytes), h.height, __LINE__);
    std::perror("fread:");
    return -1;
  }
  const int dst_bytes = bytes_per_pixel(format);
  for (int y = 0; y < h.height; ++y) {
    const uint8_t* src = rows.get() + row_bytes * static_cast<size_t>(h.height - 1 - y);
    uint8_t* dst = out + static_cast<size_t>(y) * stride;
    for (int x = 0; x < h.width; ++x) {
      convert_pixel(src + x * src_bytes, src_bytes, format, dst + x * dst_bytes);
    }
  }
  return 0;
}

// Opens and checks a BMP for loading into format: 16, 24 or 32 bits that
// convert to it, uncompressed, bottom-up, of a size the region block takes.
File open_checked(const char* path, int format, BmpHeader* h) {
  File f = open_bmp(path);
  if (!f || read_header(f.get(), h) != 0) return nullptr;
  if (h->bitCount <= 15 || (h->bitCount != 16 && h->bitCount != 24 && h->bitCount != 32)) {
    std::printf("bitmap format not supported!\n");
    return nullptr;
  }
  if (!supported(h->bitCount / 8, format)) {
    std::printf("file(%s), line(%d), no such format!\n", path, __LINE__);
    return nullptr;
  }
  if (h->compression != 0) {
    std::printf("not support compressed bitmap file!\n");
    return nullptr;
  }
  if (h->height < 0) {
    std::printf("bmpInfo.bmiHeader.biHeight < 0\n");
    return nullptr;
  }
  if (h->width <= 0 || h->height == 0 || h->width > kBmpMaxSide || h->height > kBmpMaxSide) {
    std::printf("bitmap size %dx%d not supported!\n", h->width, h->height);
    return nullptr;
  }
  return f;
}

// Checks the extension, then runs `load` on the opened file.
template <class Load>
int load_checked(const char* path, int format, const char* error, Load load) {
  const char* ext = GetExtName(path);
  if (!ext) {
    std::printf("%s\n", error);
    return -1;
  }
  if (std::strcmp(ext, "bmp") != 0) {
    std::printf("not supported image file!\n");
    return -1;
  }
  BmpHeader h{};
  File f = open_checked(path, format, &h);
  if (!f || load(f.get(), h) != 0) {
    std::printf("OSD_LoadBMP error!\n");
    return -1;
  }
  return 0;
}

}  // namespace

int OSD_ReadBmpHeader(const char* path, BmpHeader* header) {
  File f = open_bmp(path);
  return f ? read_header(f.get(), header) : -1;
}

const char* GetExtName(const char* name) {
  if (!name) {
    std::printf("filename can't be null!\n");
    return nullptr;
  }
  const char* dot = std::strrchr(name, '.');
  return dot ? dot + 1 : nullptr;
}

int LoadImageEx(const char* path, OsdImage* image, int format) {
  return load_checked(path, format, "LoadImageEx error!", [&](FILE* f, const BmpHeader& h) {
    OsdImage out{static_cast<uint16_t>(h.width), static_cast<uint16_t>(h.height),
                 static_cast<uint32_t>(h.width * bytes_per_pixel(format)), {}};
    out.data.resize(static_cast<size_t>(out.stride) * out.height);
    if (load_pixels(f, h, format, out.data.data(), out.stride) != 0) return -1;
    *image = std::move(out);
    return 0;
  });
}

int LoadCanvasEx(const char* path, MI_RGN_CanvasInfo_t* canvas, int format) {
  return load_checked(path, format, "LoadCanvasEx error!", [&](FILE* f, const BmpHeader& h) {
    if (h.width > canvas->stSize.u16Width) {
      std::printf("Bitmap's width(%d) is bigger than canvas's width(%d). Load bitmap error!\n", h.width,
                  canvas->stSize.u16Width);
      return -1;
    }
    if (h.height > canvas->stSize.u16Height ||
        static_cast<uint32_t>(h.width * bytes_per_pixel(format)) > canvas->u32Stride) {
      return -1;
    }
    return load_pixels(f, h, format, static_cast<uint8_t*>(canvas->pVirtAddr), canvas->u32Stride);
  });
}
