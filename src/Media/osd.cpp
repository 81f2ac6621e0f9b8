// OSD start-up, fonts mapped from files, canvas slots and text drawing.
#include "src/Media/osd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "platform/board_root.h"

// Holds the OSD state the drawing code shares. It keeps eight bitmap font files (ASCII and GB2312,
// four sizes each) mapped read-only, and one canvas slot per region handle 0–1023 whose canvas
// info is fetched lazily and discarded on each update. OsdInit maps the fonts and starts the
// region system with a 16-colour palette, under a mutex; OsdDeInit undoes both. OsdDrawText
// converts text to drawing bytes through OsdTextEncode, then draws each character glyph by glyph
// with one OsdSetPixel per set bit. A font that failed to map draws nothing for its characters.
OsdFont gOsdFonts[2][kOsdFontSizes] = {
    {{"/customer/res/font/ascii_8x16", -1, nullptr, 0, 8, 16},
     {"/customer/res/font/ascii_16x32", -1, nullptr, 0, 16, 32},
     {"/customer/res/font/ascii_24x48", -1, nullptr, 0, 24, 48},
     {"/customer/res/font/ascii_32x64", -1, nullptr, 0, 32, 64}},
    {{"/customer/res/font/hanzi_16x16", -1, nullptr, 0, 16, 16},
     {"/customer/res/font/hanzi_32x32", -1, nullptr, 0, 32, 32},
     {"/customer/res/font/hanzi_48x48", -1, nullptr, 0, 48, 48},
     {"/customer/res/font/hanzi_64x64", -1, nullptr, 0, 64, 64}},
};

const OsdLayout gOsdLayout = {32, 1, 1, 1, 1, 0, 1, 1, {0x2323, 0xFFFFFF}};

namespace {

constexpr int kMaxLines = 16;
constexpr size_t kTextBuffer = 2048;

std::mutex g_osd_mutex;
bool g_osd_ready = false;
OsdCanvas g_canvas[kOsdCanvasSlots];

constexpr MI_RGN_PaletteElement_t kPalette[16] = {
    {255, 0, 0, 0},     {255, 255, 0, 0},   {255, 0, 255, 0},   {255, 0, 0, 255},
    {255, 255, 255, 0}, {255, 0, 112, 255}, {255, 0, 255, 255}, {255, 255, 255, 255},
    {255, 128, 0, 0},   {255, 128, 128, 0}, {255, 128, 0, 128}, {255, 0, 128, 0},
    {255, 0, 0, 0},     {255, 0, 128, 128}, {255, 128, 128, 128}, {255, 64, 64, 64}};

void free_slots() {
  // Handle -1 marks a slot as free and also clears its cached-info flag.
  for (OsdCanvas& c : g_canvas) c = OsdCanvas{-1, 0, false, {}};
}

void close_fonts() {
  for (auto& kind : gOsdFonts) {
    for (OsdFont& f : kind) {
      // The fields are reset after release, so a later call finds nothing left to release.
      if (f.addr) munmap(const_cast<uint8_t*>(f.addr), f.size);
      if (f.fd >= 0) close(f.fd);
      f.fd = -1;
      f.addr = nullptr;
      f.size = 0;
    }
  }
}

// The slot of a used handle, or nullptr.
OsdCanvas* used_slot(int handle) {
  // The slot index is the handle itself.
  if (handle < 0 || handle >= kOsdCanvasSlots || g_canvas[handle].handle < 0) return nullptr;
  return &g_canvas[handle];
}

// The glyph's bits, or nullptr when its font is closed or the glyph lies
// outside the file.
const uint8_t* glyph_bits(const OsdFont& font, size_t index) {
  // Glyphs are stored back to back, with each row padded to whole bytes. An 8x16 glyph takes 16
  // bytes and a 24x48 glyph 3 * 48 = 144, so glyph 65 of the 8x16 font starts at byte 1040. A
  // glyph that would end past the mapped size yields nullptr.
  const size_t bytes = static_cast<size_t>((font.width + 7) / 8) * font.height;
  if (!font.addr || (index + 1) * bytes > font.size) return nullptr;
  return font.addr + index * bytes;
}

void draw_glyph(int handle, const OsdFont& font, const uint8_t* bits, int x, int y, uint32_t colour) {
  const int row_bytes = (font.width + 7) / 8;
  // Bits run most-significant first within each byte. Clear bits leave the canvas pixel untouched,
  // so the background shows through between strokes.
  for (int row = font.height - 1; row >= 0; --row) {
    for (int col = 0; col < font.width; ++col) {
      if (bits[row * row_bytes + col / 8] & (0x80 >> (col % 8))) OsdSetPixel(handle, x + col, y + row, colour);
    }
  }
}

}  // namespace

void _OSD_BitmapFile_Init() {
  for (auto& kind : gOsdFonts) {
    for (OsdFont& f : kind) {
      // A font that fails to open, stat or map keeps fd -1 and a null address, and the loop moves
      // on to the next font.
      f.fd = plat_open_file(f.path, O_RDONLY);
      if (f.fd < 0) {
        std::printf("%s %d, open %s fail\n", __FUNCTION__, __LINE__, f.path);
        continue;
      }
      struct stat st {};
      if (fstat(f.fd, &st) != 0 || st.st_size <= 0) {
        std::printf("%s %d, fstat %s fail\n", __FUNCTION__, __LINE__, f.path);
        close(f.fd);
        f.fd = -1;
        continue;
      }
      // Private read-only mapping. The descriptor stays open until close_fonts.
      void* addr = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, f.fd, 0);
      if (addr == MAP_FAILED) {
        close(f.fd);
        f.fd = -1;
        continue;
      }
      f.addr = static_cast<const uint8_t*>(addr);
      f.size = static_cast<size_t>(st.st_size);
      std::printf("%s %d, %s pBitMapAddr:%p, end:%p\n", __FUNCTION__, __LINE__, f.path, addr,
                  static_cast<const void*>(f.addr + f.size));
    }
  }
}

int OsdInit() {
  std::lock_guard lock(g_osd_mutex);
  // Later calls return 0 without mapping the fonts again.
  if (g_osd_ready) return 0;
  free_slots();
  _OSD_BitmapFile_Init();
  MI_RGN_PaletteTable_t palette{};
  for (int i = 0; i < 16; ++i) palette.astElement[i] = kPalette[i];
  // On a nonzero region init result, the fonts are unmapped and the result returned. The OSD stays
  // not ready, so a later call tries again.
  if (MI_S32 rc = MI_RGN_Init(&palette)) {
    close_fonts();
    return rc;
  }
  g_osd_ready = true;
  return 0;
}

int OsdDeInit() {
  std::lock_guard lock(g_osd_mutex);
  if (!g_osd_ready) return 0;
  free_slots();
  close_fonts();
  g_osd_ready = false;
  // Slots and fonts are released first, then the region system's own result is returned.
  return MI_RGN_DeInit();
}

int OsdCanvasRegister(int handle, const MI_RGN_Attr_t* attr) {
  // Returns 1 for a handle outside 0–1023 or a null attribute. An existing slot for the same
  // handle is overwritten, and its canvas info is fetched on first use.
  if (handle < 0 || handle >= kOsdCanvasSlots || !attr) return 1;
  g_canvas[handle] = OsdCanvas{handle, attr->stOsdInitParam.ePixelFmt, false, {}};
  return 0;
}

int OsdCanvasRelease(int handle) {
  if (!used_slot(handle)) return 1;
  // The slot is freed even when destroying the region fails; the failure code is still returned.
  const MI_S32 rc = MI_RGN_Destroy(static_cast<MI_RGN_HANDLE>(handle));
  g_canvas[handle] = OsdCanvas{-1, 0, false, {}};
  return rc;
}

MI_RGN_CanvasInfo_t* OsdGetCanvas(int handle) {
  OsdCanvas* c = used_slot(handle);
  if (!c) return nullptr;
  // Canvas info stays cached until OsdUpdateCanvas marks it stale, so a run of pixel writes costs
  // a single query.
  if (!c->valid) {
    if (MI_RGN_GetCanvasInfo(static_cast<MI_RGN_HANDLE>(handle), &c->info) != MI_SUCCESS) return nullptr;
    c->valid = true;
  }
  return &c->info;
}

int OsdUpdateCanvas(int handle) {
  OsdCanvas* c = used_slot(handle);
  if (!c) return 1;
  // Cleared before the update, so the next access fetches fresh canvas info.
  c->valid = false;
  return MI_RGN_UpdateCanvas(static_cast<MI_RGN_HANDLE>(handle));
}

int OsdSetPixel(int handle, int x, int y, uint32_t colour) {
  OsdCanvas* c = used_slot(handle);
  if (!c) return 1;
  const MI_RGN_CanvasInfo_t* info = OsdGetCanvas(handle);
  // Pixels outside the canvas, or on a canvas that can't be fetched, are skipped but still return
  // 0.
  if (!info || x < 0 || y < 0 || x >= info->stSize.u16Width || y >= info->stSize.u16Height) return 0;
  auto* base = static_cast<uint8_t*>(info->pVirtAddr);
  if (c->format == E_MI_RGN_PIXEL_FORMAT_I4) {
    // The four-bit index format packs two pixels per byte: even x in the low nibble, odd x in the
    // high one. For example, x = 5 is the high nibble of byte 2 in its row. Only the low 4 bits of
    // colour are used.
    uint8_t& b = base[static_cast<size_t>(y) * info->u32Stride + x / 2];
    b = x & 1 ? static_cast<uint8_t>((b & 0x0F) | (colour & 15) << 4) : static_cast<uint8_t>((b & 0xF0) | (colour & 15));
  } else {
    // Other formats use 16 bits per pixel and keep the low 16 bits of colour.
    auto* row = reinterpret_cast<uint16_t*>(base + static_cast<size_t>(y) * info->u32Stride);
    row[x] = static_cast<uint16_t>(colour);
  }
  return 0;
}

int OsdDrawText(int handle, int x, int y, const char* text, uint32_t colour, int fontSize) {
  if (!used_slot(handle)) return 1;
  // A bad font size or a failed encoding returns 0 without drawing.
  if (fontSize < 0 || fontSize >= kOsdFontSizes) return 0;
  uint8_t buf[kTextBuffer];
  size_t bytes = 0;
  int chars = 0;
  if (OsdTextEncode(text, buf, sizeof buf, &bytes, &chars) != 0) return 0;
  const OsdLayout& L = gOsdLayout;
  // Characters wrap at 32 per line, with at most 16 lines; 40 characters give 2 lines.
  const int lines = std::min((chars + L.charsPerLine - 1) / L.charsPerLine, kMaxLines);
  size_t pos = 0;
  for (int line = 0; line < lines; ++line) {
    int advance = 0;  // widths or heights of the characters drawn on this line
    for (int index = 0; index < L.charsPerLine && pos < bytes; ++index) {
      const uint8_t b = buf[pos];
      const OsdFont* font = nullptr;
      const uint8_t* bits = nullptr;
      // A byte in A1–FE starts a two-byte GB2312 character with glyph index (first - 0xA1) * 94 +
      // (second - 0xA1), so bytes B0 A1 select glyph 1410. If the second byte is bad or missing,
      // no glyph is drawn, but both bytes are still consumed and the position still advances.
      if (b >= 0xA1 && b <= 0xFE) {
        font = &gOsdFonts[kOsdFontGb2312][fontSize];
        const uint8_t second = pos + 1 < bytes ? buf[pos + 1] : 0;
        if (second >= 0xA1 && second <= 0xFE) {
          bits = glyph_bits(*font, static_cast<size_t>(b - 0xA1) * 94 + (second - 0xA1));
        }
        pos += 2;
      } else if (b >= 0x20 && b <= 0x7F) {
        font = &gOsdFonts[kOsdFontAscii][fontSize];
        // ASCII glyphs are indexed by the byte value itself.
        bits = glyph_bits(*font, b);
        pos += 1;
      } else {
        return 0;  // not drawable and not stepped over: the rest of the text is not drawn
      }
      int gx, gy;
      // Horizontal text moves right by the widths of the characters already on the line plus
      // charSpacing per index, and moves down per line by the current font's height plus
      // lineSpacing. Vertical text swaps the two axes.
      if (L.direction == 0) {
        gx = x + L.leftMargin + advance + L.charSpacing * index;
        gy = y + L.topMargin + line * (font->height + L.lineSpacing);
        advance += font->width;
      } else {
        gx = x + L.leftMargin + line * (font->width + L.lineSpacing);
        gy = y + L.topMargin + advance + L.charSpacing * index;
        advance += font->height;
      }
      if (bits) draw_glyph(handle, *font, bits, gx, gy, colour);
    }
  }
  return 0;
}
