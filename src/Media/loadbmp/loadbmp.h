#pragma once
// Uncompressed bottom-up BMP files (16, 24 or 32 bits a pixel) loaded into
// overlay bitmaps of a 16- or 32-bit pixel format.
#include <cstdint>
#include <vector>

#include "platform/mi_rgn.h"

enum OsdPixelFormat {
  kOsdRgb444 = 0,
  kOsdArgb4444 = 1,
  kOsdRgb555 = 2,
  kOsdRgb565 = 3,
  kOsdArgb1555 = 4,
  kOsdRgb888 = 6,  // in 32 bits
  kOsdArgb8888 = 7,
};

struct OsdImage {
  uint16_t width;
  uint16_t height;
  uint32_t stride;  // bytes
  std::vector<uint8_t> data;
};

// The headers of a BMP file as read from it.
struct BmpHeader {
  uint32_t fileSize;
  uint32_t dataOffset;
  uint32_t infoSize;
  int32_t width;
  int32_t height;
  uint16_t planes;
  uint16_t bitCount;
  uint32_t compression;
};

// Largest picture side the loader takes (the region block's limit).
inline constexpr int kBmpMaxSide = 4096;

// 0 with the headers, -1 when the file cannot be opened, is not a BMP or is short.
int OSD_ReadBmpHeader(const char* path, BmpHeader* header);
// Text after the last '.', or nullptr.
const char* GetExtName(const char* name);
int LoadImageEx(const char* path, OsdImage* image, int format);
int LoadCanvasEx(const char* path, MI_RGN_CanvasInfo_t* canvas, int format);
