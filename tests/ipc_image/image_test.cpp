// The camera picture routines: byte-for-byte against an independent numpy model
// (image_model.py) on seeded planes, a drawn QR code read back through the QR
// step by zbarimg, and the argument checks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/tree_paths.h"
#include "zubo_ipc_sdk/zubo_ipc_image.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ZUBO_SOURCE_DIR comes from the build. The helper scripts sit in this test's folder.
const std::string kDir = std::string(ZUBO_SOURCE_DIR) + "/tests/ipc_image/";

std::string temp_path(const char* stem) {
  std::string path = std::string("/tmp/") + stem + "_XXXXXX";
  // mkstemp replaces the XXXXXX in place and creates the file. Only the name is needed, so the
  // descriptor is closed at once, and the caller unlinks the file later.
  const int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  close(fd);
  return path;
}

void write_file(const std::string& path, const Bytes& data) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // An empty vector is not written, which leaves an empty file. qr_frame.py gets that as its
  // standard input.
  if (!data.empty()) {
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
  }
  fclose(f);
}

// Runs a python3 script of this folder with input on its standard input; its output.
Bytes run_script(const std::string& script, const std::string& args, const Bytes& input) {
  // The input travels through a file redirected to standard input, so binary planes avoid the
  // shell. The output comes back as raw bytes.
  const std::string in = temp_path("image_in");
  write_file(in, input);
  int status = -1;
  const std::string out =
      zubo_test::command_output("/usr/bin/python3 " + kDir + script + " " + args + " < " + in, &status);
  unlink(in.c_str());
  EXPECT_EQ(status, 0) << script << " " << args;
  return Bytes(out.begin(), out.end());
}

// A plane of seeded 8 x 8 blocks with noise on top, so that thresholds and
// erosion see both dark and light areas.
Bytes blocky(int w, int h, unsigned seed) {
  std::mt19937 gen(seed);
  // The number of 8-pixel blocks per row, rounded up. For example, a width of 360 gives 45 and a
  // width of 4 gives 1.
  const int bw = (w + 7) / 8;
  std::vector<int> block(static_cast<size_t>(bw) * ((h + 7) / 8));
  for (int& b : block) b = static_cast<int>(gen() % 256);
  Bytes out(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Each pixel is its block's value plus noise from -20 to 20, clamped. For example, a block
      // of 250 plus 18 gives 268 and is stored as 255.
      const int v = block[static_cast<size_t>(y / 8) * bw + x / 8] + static_cast<int>(gen() % 41) - 20;
      out[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
  }
  return out;
}

Bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

Bytes i420(int w, int h, unsigned seed) {
  Bytes out = blocky(w, h, seed);
  // A (w/2) x h plane has exactly the bytes of both chroma planes. For 640x360 that is 115200
  // bytes, making 345600 bytes in all.
  const Bytes chroma = blocky(w / 2, h, seed + 1);  // U then V, each (w/2) x (h/2)
  out.insert(out.end(), chroma.begin(), chroma.end());
  return out;
}

// ---- The model, byte for byte ----

struct ModelCase {
  // op is handed to image_model.py as its arguments with input on standard input. ours must write
  // the same bytes into out and return 0.
  std::string name;
  std::string op;    // image_model.py operation and arguments
  Bytes input;
  std::function<int(const Bytes& in, Bytes* out)> ours;
};

std::function<int(const Bytes&, Bytes*)> resize(int sw, int sh, int dw, int dh, int planes, int mode) {
  return [=](const Bytes& in, Bytes* out) {
    // The size is dw * dh * 3 / 2 for an I420 frame (planes 1) and dw * dh for a single plane. For
    // example, 1280x720 I420 takes 1382400 bytes.
    out->assign(static_cast<size_t>(dw) * dh * (planes == 1 ? 3 : 2) / 2, 0);
    return zubo_ipc_image_resize(in.data(), sw, sh, dw, dh, planes, mode, out->data());
  };
}

std::string resize_op(int sw, int sh, int dw, int dh, int planes, int mode) {
  return "resize " + std::to_string(sw) + " " + std::to_string(sh) + " " + std::to_string(dw) + " " +
         std::to_string(dh) + " " + std::to_string(planes) + " " + std::to_string(mode);
}

std::function<int(const Bytes&, Bytes*)> qr(int w, int s, int t, int u) {
  return [=](const Bytes& in, Bytes* out) {
    uint8_t* img = nullptr;
    int ow = 0;
    int oh = 0;
    // w is the source width and s the side of the square taken from it. The routine allocates the
    // result, which is copied and then released with free. On failure, out is left as it was.
    const int ret = zubo_ipc_qrcode_enhance(in.data(), w, s, &img, &ow, &oh, t, u);
    if (ret == 0) {
      EXPECT_EQ(ow, u == 1 ? 2 * s : s);
      EXPECT_EQ(oh, ow);
      out->assign(img, img + static_cast<size_t>(ow) * oh);
      free(img);
    }
    return ret;
  };
}

std::string qr_op(int w, int h, int s, int t, int u) {
  // The model also receives the height, which zubo_ipc_qrcode_enhance does not take.
  return "qr " + std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(s) + " " + std::to_string(t) +
         " " + std::to_string(u);
}

std::vector<ModelCase> model_cases() {
  const std::vector<zubo_ipc_rect_t> rects = {{0, 0, 63, 47}, {5, 7, 5, 7}, {10, 3, 40, 3}, {20, 10, 30, 40}};
  // Gives "rects 64 48" followed by four corners per rectangle. {5, 7, 5, 7} is a single pixel,
  // and {10, 3, 40, 3} is one row high.
  std::string rect_args = "rects 64 48";
  for (const auto& r : rects) {
    for (const int v : {r.x0, r.y0, r.x1, r.y1}) rect_args += " " + std::to_string(v);
  }
  return {
      {"qr 360x360", qr_op(360, 360, 360, 128, 0), blocky(360, 360, 1), qr(360, 360, 128, 0)},
      {"qr 360x360 upscaled", qr_op(360, 360, 360, 128, 1), blocky(360, 360, 2), qr(360, 360, 128, 1)},
      {"qr 640x360 cut", qr_op(640, 360, 360, 100, 0), blocky(640, 360, 3), qr(640, 360, 100, 0)},
      {"qr 4x4 upscaled", qr_op(4, 4, 4, 150, 1), random_bytes(16, 4), qr(4, 4, 150, 1)},
      {"nearest I420 640x360 to 1280x720", resize_op(640, 360, 1280, 720, 1, 0), i420(640, 360, 5),
       resize(640, 360, 1280, 720, 1, 0)},
      {"bicubic I420 640x360 to 1280x720", resize_op(640, 360, 1280, 720, 1, 1), i420(640, 360, 6),
       resize(640, 360, 1280, 720, 1, 1)},
      {"nearest 1280x720 to 1000x600", resize_op(1280, 720, 1000, 600, 0, 0), blocky(1280, 720, 7),
       resize(1280, 720, 1000, 600, 0, 0)},
      {"bicubic I420 1280x720 to 1000x600", resize_op(1280, 720, 1000, 600, 1, 1), i420(1280, 720, 8),
       resize(1280, 720, 1000, 600, 1, 1)},
      {"bicubic 4x4 to 8x8", resize_op(4, 4, 8, 8, 0, 1), random_bytes(16, 9), resize(4, 4, 8, 8, 0, 1)},
      {"nearest 4x4 to 12x12", resize_op(4, 4, 12, 12, 0, 0), random_bytes(16, 10), resize(4, 4, 12, 12, 0, 0)},
      {"yuv to rgb 640x360", "yuv2rgb 640 360", random_bytes(640 * 360 * 3 / 2, 11),
       [](const Bytes& in, Bytes* out) {
         // The input is laid out as Y (n bytes), then U (n / 4), then V (n / 4). The output is
         // three planes of n bytes each.
         const size_t n = 640 * 360;
         out->assign(3 * n, 0);
         return zubo_ipc_image_yuv_to_rgb_planes(in.data(), in.data() + n, in.data() + n + n / 4, 640, 360,
                                                 out->data(), out->data() + n, out->data() + 2 * n);
       }},
      {"outlines", rect_args, blocky(64, 48, 12),
       [rects](const Bytes& in, Bytes* out) {
         *out = in;
         // The outlines are drawn in place, so out starts as a copy of the input plane.
         return zubo_ipc_image_draw_rects(out->data(), 64, 48, static_cast<int>(rects.size()), rects.data());
       }},
      {"crop odd corner", "crop 64 48 5 3 37 20", random_bytes(64 * 48 * 3 / 2, 13),
       [](const Bytes& in, Bytes* out) {
         const zubo_ipc_rect_t r{5, 3, 37, 20};
         // Corners (5, 3) to (37, 20) give 32 columns and 17 luma rows plus 8 rows of 32
         // interleaved chroma bytes. Bytes the crop does not write keep 0xEE and differ from the
         // model.
         out->assign(32 * 17 + 32 * 8, 0xEE);
         return zubo_ipc_image_crop_nv12(in.data(), 64, 48, &r, out->data());
       }},
      {"crop from the origin", "crop 64 48 0 0 63 47", random_bytes(64 * 48 * 3 / 2, 14),
       [](const Bytes& in, Bytes* out) {
         const zubo_ipc_rect_t r{0, 0, 63, 47};
         // Likewise, corners (0, 0) to (63, 47) give 63 x 47 luma plus 23 chroma rows of 63 bytes.
         out->assign(63 * 47 + 63 * 23, 0xEE);
         return zubo_ipc_image_crop_nv12(in.data(), 64, 48, &r, out->data());
       }},
  };
}

TEST(ImageModel, OursEqualsTheModelByteForByte) {
  for (const ModelCase& c : model_cases()) {
    SCOPED_TRACE(c.name);
    Bytes ours;
    ASSERT_EQ(c.ours(c.input, &ours), 0);
    const Bytes model = run_script("image_model.py", c.op, c.input);
    // The sizes must agree before any bytes are compared, so the loop never reads past the model's
    // output.
    ASSERT_EQ(ours.size(), model.size());
    size_t first_diff = ours.size();
    for (size_t i = 0; i < ours.size() && first_diff == ours.size(); ++i) {
      if (ours[i] != model[i]) first_diff = i;
    }
    // gtest only evaluates the streamed values when the check fails. So ours[first_diff] is not
    // read when first_diff equals the size.
    EXPECT_EQ(first_diff, ours.size()) << "ours " << int(ours[first_diff]) << " model " << int(model[first_diff]);
  }
}

// Bicubic scalings on several threads at once give what one alone gives.
TEST(ImageModel, BicubicScalingsRunAtOnce) {
  const Bytes src = i420(640, 360, 20);
  // The same I420 1280x720 size that resize() allocates.
  Bytes alone(1280 * 720 * 3 / 2);
  ASSERT_EQ(zubo_ipc_image_resize(src.data(), 640, 360, 1280, 720, 1, 1, alone.data()), 0);
  std::vector<Bytes> outs(4, Bytes(alone.size()));
  std::vector<int> rets(outs.size(), -1);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < outs.size(); ++i) {
    threads.emplace_back([&, i] {
      // Each thread writes only its own slots. Up to five rounds run, and a round that differs
      // from alone sets 1 and ends the loop. So a 0 means every round matched.
      for (int round = 0; round < 5 && rets[i] != 1; ++round) {
        rets[i] = zubo_ipc_image_resize(src.data(), 640, 360, 1280, 720, 1, 1, outs[i].data());
        if (outs[i] != alone) rets[i] = 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < outs.size(); ++i) EXPECT_EQ(rets[i], 0) << i;
}

// ---- A drawn QR code read back ----

void write_pgm(const std::string& path, const uint8_t* img, int w, int h) {
  // A binary greyscale PGM: "P5", then the width and height, then the maximum value 255, then the
  // rows.
  Bytes data;
  const std::string head = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  data.insert(data.end(), head.begin(), head.end());
  data.insert(data.end(), img, img + static_cast<size_t>(w) * h);
  write_file(path, data);
}

TEST(QrCode, DrawnCodeReadsBackThroughTheStep) {
  const std::string text = "ZB-NET:S=Door Station 2;P=kq7#Lm2!;T=WPA;ID=6c1234";
  // The text contains spaces, ';', '#' and '!', so it is single-quoted for the shell. The frame
  // must come back as a 640x360 plane.
  const Bytes frame = run_script("qr_frame.py", "'" + text + "' 640 360 360 42", {});
  ASSERT_EQ(frame.size(), 640u * 360u);
  struct {
    int threshold;
    int upscale;
  } const kCases[] = {{100, 0}, {128, 0}, {150, 0}, {100, 1}, {128, 1}, {150, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.threshold) + " upscale " + std::to_string(c.upscale));
    uint8_t* img = nullptr;
    int w = 0;
    int h = 0;
    ASSERT_EQ(zubo_ipc_qrcode_enhance(frame.data(), 640, 360, &img, &w, &h, c.threshold, c.upscale), 0);
    const int n = c.upscale == 1 ? 720 : 360;
    ASSERT_EQ(w, n);
    ASSERT_EQ(h, n);
    if (c.upscale == 0) {
      // The outer frame keeps the grey of source rows 0..359, columns 140..499.
      for (int i = 0; i < n; ++i) {
        // A 360-wide square centred in 640 columns starts at column (640 - 360) / 2 = 140 and ends
        // at 140 + 359 = 499.
        ASSERT_EQ(img[i], frame[140 + i]) << "top " << i;
        ASSERT_EQ(img[static_cast<size_t>(n - 1) * n + i], frame[359 * 640 + 140 + i]) << "bottom " << i;
        ASSERT_EQ(img[static_cast<size_t>(i) * n], frame[static_cast<size_t>(i) * 640 + 140]) << "left " << i;
        ASSERT_EQ(img[static_cast<size_t>(i) * n + n - 1], frame[static_cast<size_t>(i) * 640 + 499]) << "right " << i;
      }
    }
    // Inside the frame only black and white remain, but for row and column n - 3,
    // whose erosion blocks reach the grey frame.
    size_t grey = 0;
    // Rows and columns 0 and n - 1 are skipped, because the outer frame keeps its grey.
    for (int r = 1; r < n - 1; ++r) {
      for (int col = 1; col < n - 1; ++col) {
        if (r != n - 3 && col != n - 3) grey += img[r * n + col] != 0 && img[r * n + col] != 255;
      }
    }
    EXPECT_EQ(grey, 0u);
    // temp_path creates a file without the suffix. Both that file and the .pgm are removed after
    // reading.
    const std::string pgm = temp_path("qr_step") + ".pgm";
    write_pgm(pgm, img, w, h);
    free(img);
    int status = -1;
    // --raw prints only the decoded text plus a newline, and -q drops zbarimg's summary.
    const std::string read = zubo_test::command_output("zbarimg --raw -q " + pgm + " 2>/dev/null", &status);
    unlink(pgm.substr(0, pgm.size() - 4).c_str());
    unlink(pgm.c_str());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read, text + "\n");
  }
}

// An isolated white pixel in a black area turns black; a white area stays white
// except where its erosion block reaches black.
TEST(QrCode, ErosionRemovesIsolatedWhite) {
  const int n = 16;
  // Grey 20 lies below the threshold of 128, and the 240 pixels lie above it.
  Bytes src(n * n, 20);
  src[5 * n + 5] = 240;                                   // isolated white
  for (int r = 8; r < 14; ++r) {
    for (int c = 8; c < 14; ++c) src[r * n + c] = 240;  // white 6 x 6 square
  }
  uint8_t* img = nullptr;
  int w = 0;
  int h = 0;
  ASSERT_EQ(zubo_ipc_qrcode_enhance(src.data(), n, n, &img, &w, &h, 128, 0), 0);
  EXPECT_EQ(img[5 * n + 5], 0);
  // (r, c) stays white only when its block rows r..r+2, columns c..c+2 are white.
  for (int r = 1; r <= n - 3; ++r) {
    for (int c = 1; c <= n - 3; ++c) {
      // The square covers rows and columns 8..13, so a block stays inside it only for r and c in
      // 8..11. For example, (11, 11) stays white while (12, 12) reaches row 14 and turns black.
      const bool white = r >= 8 && r + 2 <= 13 && c >= 8 && c + 2 <= 13;
      EXPECT_EQ(img[r * n + c], white ? 255 : 0) << r << "," << c;
    }
  }
  free(img);
}

// ---- Checks ----

TEST(ImageChecks, CodesAndUntouchedBuffers) {
  const Bytes grey = blocky(640, 360, 30);
  // A non-null value that is never dereferenced. Together with the -7 sizes and the 0x5A fill of
  // dst, it shows that a refused call writes nothing.
  uint8_t* out = reinterpret_cast<uint8_t*>(0x1);  // must stay as it is on failure
  int ow = -7;
  int oh = -7;
  const auto enhance = [&](const uint8_t* src, int width, int side, int t, int u) {
    return zubo_ipc_qrcode_enhance(src, width, side, &out, &ow, &oh, t, u);
  };
  struct Case {
    const char* name;
    std::function<int()> call;
    int code;
  };
  Bytes dst(1280 * 720 * 3 / 2, 0x5A);
  Bytes small(16, 0x11);
  // The accepted ranges are: threshold 100..150, upscale 0 or 1, and a side no wider than the
  // source width (360 > 300 is refused). Bicubic refuses 3x3 while the model cases accept 4x4. An
  // odd YUV width is refused, as are crop corners that are reversed or reach column 64 of a
  // 64-wide plane.
  const Case kCases[] = {
      {"qr no source", [&] { return enhance(nullptr, 640, 360, 128, 0); }, IMAGE_ERR_BUFFER},
      {"qr S 0", [&] { return enhance(grey.data(), 640, 0, 128, 0); }, IMAGE_ERR_SIZE},
      {"qr width 0", [&] { return enhance(grey.data(), 0, 360, 128, 0); }, IMAGE_ERR_SIZE},
      {"qr S over width", [&] { return enhance(grey.data(), 300, 360, 128, 0); }, IMAGE_ERR_SIZE},
      {"qr T 99", [&] { return enhance(grey.data(), 640, 360, 99, 0); }, IMAGE_ERR_PARAM},
      {"qr T 151", [&] { return enhance(grey.data(), 640, 360, 151, 0); }, IMAGE_ERR_PARAM},
      {"qr U 2", [&] { return enhance(grey.data(), 640, 360, 128, 2); }, IMAGE_ERR_PARAM},
      {"qr U -1", [&] { return enhance(grey.data(), 640, 360, 128, -1); }, IMAGE_ERR_PARAM},
      {"resize 1280x720 to 640x480",
       [&] { return zubo_ipc_image_resize(grey.data(), 1280, 720, 640, 480, 0, 0, dst.data()); }, IMAGE_ERR_RATIO},
      {"resize mode 2", [&] { return zubo_ipc_image_resize(grey.data(), 640, 360, 1280, 720, 0, 2, dst.data()); },
       IMAGE_ERR_PARAM},
      {"resize size 0", [&] { return zubo_ipc_image_resize(grey.data(), 640, 0, 1280, 720, 0, 0, dst.data()); },
       IMAGE_ERR_SIZE},
      {"resize no destination", [&] { return zubo_ipc_image_resize(grey.data(), 640, 360, 1280, 720, 0, 0, nullptr); },
       IMAGE_ERR_BUFFER},
      {"bicubic 3 wide", [&] { return zubo_ipc_image_resize(small.data(), 3, 3, 6, 6, 0, 1, dst.data()); },
       IMAGE_ERR_SIZE},
      {"yuv odd width",
       [&] {
         return zubo_ipc_image_yuv_to_rgb_planes(small.data(), small.data(), small.data(), 3, 2, dst.data(),
                                                 dst.data(), dst.data());
       },
       IMAGE_ERR_SIZE},
      {"yuv no plane",
       [&] {
         return zubo_ipc_image_yuv_to_rgb_planes(small.data(), nullptr, small.data(), 2, 2, dst.data(), dst.data(),
                                                 dst.data());
       },
       IMAGE_ERR_BUFFER},
      {"crop reversed",
       [&] {
         const zubo_ipc_rect_t r{10, 4, 5, 8};
         return zubo_ipc_image_crop_nv12(grey.data(), 64, 48, &r, dst.data());
       },
       IMAGE_ERR_SIZE},
      {"crop past the edge",
       [&] {
         const zubo_ipc_rect_t r{0, 0, 64, 8};
         return zubo_ipc_image_crop_nv12(grey.data(), 64, 48, &r, dst.data());
       },
       IMAGE_ERR_SIZE},
      {"crop no destination",
       [&] {
         const zubo_ipc_rect_t r{0, 0, 4, 4};
         return zubo_ipc_image_crop_nv12(grey.data(), 64, 48, &r, nullptr);
       },
       IMAGE_ERR_BUFFER},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.code);
    EXPECT_EQ(out, reinterpret_cast<uint8_t*>(0x1));
    EXPECT_EQ(ow, -7);
    EXPECT_EQ(oh, -7);
    EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](uint8_t b) { return b == 0x5A; }));
  }
  // An empty crop copies nothing and succeeds.
  const zubo_ipc_rect_t empty{7, 9, 7, 9};
  // Equal corners mean an empty crop, which succeeds without writing a byte.
  EXPECT_EQ(zubo_ipc_image_crop_nv12(grey.data(), 64, 48, &empty, dst.data()), 0);
  EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](uint8_t b) { return b == 0x5A; }));
  // Accepted ratios: 0 = 0 and 1 = 1.
  EXPECT_EQ(zubo_ipc_image_resize(grey.data(), 640, 360, 1280, 720, 0, 0, dst.data()), 0);
  Bytes big = blocky(1280, 720, 31);
  // Both accepted scalings are the pairs the model cases use.
  EXPECT_EQ(zubo_ipc_image_resize(big.data(), 1280, 720, 1000, 600, 0, 0, dst.data()), 0);
}

// A bad rectangle anywhere in the list leaves the plane as it was.
TEST(ImageChecks, OutlinesCheckEveryRectangleFirst) {
  // Every case pairs a valid first rectangle with a bad second one. An unchanged plane shows the
  // first was not drawn either. x1 equal to the width is refused, so corners must be pixel indexes
  // inside the plane.
  const Bytes orig = blocky(32, 24, 40);
  struct {
    const char* name;
    zubo_ipc_rect_t second;
  } const kCases[] = {
      {"x1 at width", {0, 0, 32, 5}},  {"y1 at height", {0, 0, 5, 24}}, {"negative x0", {-1, 0, 5, 5}},
      {"negative y0", {0, -1, 5, 5}},  {"x0 over x1", {6, 0, 5, 5}},    {"y0 over y1", {0, 6, 5, 5}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes plane = orig;
    const zubo_ipc_rect_t rects[] = {{1, 1, 10, 10}, c.second};
    EXPECT_EQ(zubo_ipc_image_draw_rects(plane.data(), 32, 24, 2, rects), IMAGE_ERR_SIZE);
    EXPECT_EQ(plane, orig);
  }
  Bytes plane = orig;
  // A null plane, or zero rectangles with no list, is refused as a buffer fault and leaves the
  // plane unchanged.
  EXPECT_EQ(zubo_ipc_image_draw_rects(nullptr, 32, 24, 1, nullptr), IMAGE_ERR_BUFFER);
  EXPECT_EQ(zubo_ipc_image_draw_rects(plane.data(), 32, 24, 0, nullptr), IMAGE_ERR_BUFFER);
  EXPECT_EQ(plane, orig);
}

TEST(ImageOverlay, OpaquePixelsLandInTheirBytes) {
  const int w = 6;
  const int h = 5;
  const Bytes orig = random_bytes(w * h * 3, 50);
  // 3 x 2 bitmap at (2, 1): red, green, blue, white, transparent red, opaque black.
  const uint16_t bmp[] = {0xFC00, 0x83E0, 0x801F, 0xFFFF, 0x7C00, 0x8000};
  // A full 5-bit channel of 31 becomes 31 << 3 = 0xF8. The bytes are red, green, blue in that
  // order.
  const uint8_t want[][3] = {{0xF8, 0, 0}, {0, 0xF8, 0}, {0, 0, 0xF8}, {0xF8, 0xF8, 0xF8}, {0, 0, 0}, {0, 0, 0}};
  Bytes img = orig;
  ASSERT_EQ(zubo_ipc_image_overlay_argb1555(img.data(), w, h, bmp, 2, 1, 3, 2), 0);
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      const size_t at = (static_cast<size_t>(r) * w + c) * 3;
      // b is the index of the bitmap pixel covering (r, c), and -1 outside it. For example, (2, 3)
      // gives (2 - 1) * 3 + (3 - 2) = 4, the transparent pixel, so those bytes keep their original
      // values.
      const int b = (r >= 1 && r < 3 && c >= 2 && c < 5) ? (r - 1) * 3 + (c - 2) : -1;
      for (int k = 0; k < 3; ++k) {
        const uint8_t expect = (b < 0 || b == 4) ? orig[at + k] : want[b][k];
        EXPECT_EQ(img[at + k], expect) << r << "," << c << " byte " << k;
      }
    }
  }
  struct {
    const char* name;
    int left, top, bw, bh;
    int code;
  } const kCases[] = {
      {"past the right edge", 4, 0, 3, 2, IMAGE_ERR_SIZE}, {"past the bottom", 0, 4, 3, 2, IMAGE_ERR_SIZE},
      {"wider than the image", 0, 0, 7, 1, IMAGE_ERR_SIZE}, {"negative left", -1, 0, 3, 2, IMAGE_ERR_SIZE},
      {"negative top", 0, -1, 3, 2, IMAGE_ERR_SIZE},       {"empty bitmap", 0, 0, 0, 2, IMAGE_ERR_SIZE},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes again = orig;
    EXPECT_EQ(zubo_ipc_image_overlay_argb1555(again.data(), w, h, bmp, c.left, c.top, c.bw, c.bh), c.code);
    EXPECT_EQ(again, orig);
  }
  // A missing bitmap is a buffer fault.
  EXPECT_EQ(zubo_ipc_image_overlay_argb1555(img.data(), w, h, nullptr, 0, 0, 1, 1), IMAGE_ERR_BUFFER);
}

}  // namespace
