#pragma once
// Picture routines on raw 8-bit planes: the QR-code pre-processing step, a YUV
// 4:2:0 scaler (nearest and bicubic), YUV to RGB planes, rectangle outlines, a
// semi-planar crop and an ARGB1555 overlay. No state is kept between calls, so
// every routine may run on several threads at once.
//
// Results: 0; -1202 a size or rectangle that is zero, negative or outside the
// picture; -1203 a missing buffer; -1205 scaling ratios that do not match; -1206
// a parameter outside its range; -3 out of memory. A failed check changes no
// buffer.
#include <cstdint>

inline constexpr int IMAGE_ERR_SIZE = -1202;
inline constexpr int IMAGE_ERR_BUFFER = -1203;
inline constexpr int IMAGE_ERR_RATIO = -1205;
inline constexpr int IMAGE_ERR_PARAM = -1206;

inline constexpr int IMAGE_SCALE_NEAREST = 0;
inline constexpr int IMAGE_SCALE_BICUBIC = 1;

// Pixel coordinates; x1 and y1 are inclusive for outlines and exclusive for copies.
struct zubo_ipc_rect_t {
  int32_t x0;
  int32_t y0;
  int32_t x1;
  int32_t y1;
};

// Cuts the side x side square from the top rows of a grey plane (width bytes a
// row, at least side rows), centred horizontally; scales it to twice the side
// when upscale is 1 (bicubic); turns its inside pixels black (below threshold)
// or white; then erodes the inside. *out receives the N x N result (malloc, the
// caller frees it with free) with N in *out_w and *out_h. threshold 100..150,
// upscale 0 or 1; side at most width.
int zubo_ipc_qrcode_enhance(const uint8_t* src, int width, int side, uint8_t** out, int* out_w, int* out_h,
                            int threshold, int upscale);

// Scales src (src_w x src_h) into dst (dst_w x dst_h), both sides by the same
// integer ratio. planes 1: I420 (chroma planes after the luma plane), else grey
// only. mode IMAGE_SCALE_NEAREST, or IMAGE_SCALE_BICUBIC for the luma plane
// (source sides at least 4; chroma then nearest).
int zubo_ipc_image_resize(const uint8_t* src, int src_w, int src_h, int dst_w, int dst_h, int planes, int mode,
                          uint8_t* dst);

// Full-range YUV 4:2:0 planes (chroma rows width/2 bytes; even sides) to blue,
// green and red planes of width x height bytes.
int zubo_ipc_image_yuv_to_rgb_planes(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int height,
                                     uint8_t* blue, uint8_t* green, uint8_t* red);

// Draws the outline of each rectangle (inclusive corners) with 0; every
// rectangle must lie inside the plane before anything is drawn.
int zubo_ipc_image_draw_rects(uint8_t* plane, int width, int height, int count, const zubo_ipc_rect_t* rects);

// Copies rect's luma rows and columns of a semi-planar 4:2:0 image into dst,
// followed by (y1 - y0) / 2 chroma rows of x1 - x0 bytes from chroma row y0 / 2
// on. The rectangle lies inside the picture; an empty one copies nothing.
int zubo_ipc_image_crop_nv12(const uint8_t* src, int width, int height, const zubo_ipc_rect_t* rect, uint8_t* dst);

// Writes every opaque pixel (top bit set) of an ARGB1555 bitmap into a 24-bit
// image (3 bytes a pixel, width pixels a row) at (left, top): red, green and
// blue each in the top five bits of its byte. The bitmap must lie inside the image.
int zubo_ipc_image_overlay_argb1555(uint8_t* image, int width, int height, const uint16_t* bitmap, int left,
                                    int top, int bmp_w, int bmp_h);
