#pragma once
// On-screen display text: region system start-up with the palette, the
// canvas slots of the region handles, the bitmap fonts and text drawing.
#include <cstddef>
#include <cstdint>

#include "platform/mi_rgn.h"

inline constexpr int kOsdCanvasSlots = 1024;
inline constexpr int kOsdFontSizes = 4;

enum OsdFontKind { kOsdFontAscii = 0, kOsdFontGb2312 = 1 };

struct OsdFont {
  char path[64];
  int fd;  // -1 while closed
  const uint8_t* addr;
  size_t size;
  int width;
  int height;
};

struct OsdCanvas {
  int handle;  // -1 when free
  int format;  // 0 ARGB1555, 1 ARGB4444, 3 4-bit index
  bool valid;  // info fetched since the last update
  MI_RGN_CanvasInfo_t info;
};

struct OsdLayout {
  int charsPerLine;
  int leftMargin, rightMargin, topMargin, bottomMargin;
  int direction;  // 0 horizontal, 1 vertical
  int charSpacing;
  int lineSpacing;
  uint32_t colour[2];
};

extern OsdFont gOsdFonts[2][kOsdFontSizes];
extern const OsdLayout gOsdLayout;

int OsdInit();
int OsdDeInit();
void _OSD_BitmapFile_Init();

int OsdCanvasRegister(int handle, const MI_RGN_Attr_t* attr);
int OsdCanvasRelease(int handle);
// The slot's canvas, or nullptr for a bad handle, free slot or region error.
MI_RGN_CanvasInfo_t* OsdGetCanvas(int handle);
int OsdUpdateCanvas(int handle);

// Each returns 1 for a handle outside 0-1023 or a free slot, else 0.
int OsdDrawText(int handle, int x, int y, const char* text, uint32_t colour, int fontSize);
int OsdSetPixel(int handle, int x, int y, uint32_t colour);
int OsdDrawLine(int handle, int x1, int y1, int x2, int y2, int thickness, uint32_t colour);
int OsdDrawRect(int handle, int x, int y, uint32_t size, int thickness, uint32_t colour);
int OsdFillRect(int handle, int x, int y, uint32_t size, uint32_t colour);
int OsdDrawFrame(int handle, int x, int y, uint32_t size, int thickness, uint32_t colour);
int OsdDrawArc(int handle, int cx, int cy, int radius, int startDeg, int endDeg, int thickness, uint32_t colour);
int OsdDrawRadii(int handle, int cx, int cy, int radius, int startDeg, int endDeg, uint32_t colour);
int OsdClearCanvas(int handle);

// Text in drawing bytes (see osd_text_encode.cpp): 0 with the bytes and the
// character count, -1 when a UTF-8 text cannot be converted.
int OsdTextEncode(const char* text, uint8_t* out, size_t capacity, size_t* bytes, int* chars);
// GB2312 code of a code point (first byte in the low half), or -1.
int OsdUnicodeToGb2312(uint32_t code);
