// Host camera: synthetic moving scene or Y4M file, paced by the monotonic clock.
#include "platform/host/media/camera_source.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/host/media/media_graph.h"
#include "platform/host/sim_internal.h"
#include "platform/sim_camera.h"

namespace media {
namespace {

// Produces the host camera's pictures on a thread paced by the steady clock. At each tick the
// thread reads the decoder's simulated input signal. While a signal is present it builds a YUYV
// picture at the signal's size, either from a looping Y4M file scaled to that size or as colour
// bars with a moving grey box and a binary counter strip. It then mirrors or flips the picture as
// set and hands it to vif_capture. All camera state sits in one Camera object under its mutex,
// which also guards the Y4M file that sim_camera_use_y4m swaps. camera_start and camera_stop start
// and join the thread.
struct Yuv {
  uint8_t y, u, v;
};

// Colour bars: white, yellow, cyan, green, magenta, red, blue, black.
constexpr Yuv kBars[8] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                          {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};
// Bits of the picture number drawn as square cells along the bottom edge.
constexpr int kMarkerBits = 16;

struct Y4mFile {
  FILE* file = nullptr;
  int width = 0;
  int height = 0;
  // File offset of the first FRAME header, where playback restarts at end of file.
  long first_frame = 0;
  std::shared_ptr<Frame> picture;  // I420
};

struct Camera {
  std::mutex mutex;
  std::condition_variable wake;
  bool mirror = false;
  bool flip = false;
  bool running = false;
  std::thread thread;
  std::shared_ptr<Frame> background;  // YUYV, at the size of the last picture
  Y4mFile y4m;
  Scaler y4m_scaler;
  // Count of pictures handed on; being atomic, it is read by sim_camera_pictures without the
  // mutex.
  std::atomic<uint32_t> pictures{0};
};

Camera& cam() {
  // Allocated once and never destroyed, so it outlives every static destructor, including during
  // the exit-time camera_stop.
  static Camera* c = new Camera;
  return *c;
}

// Fills a rectangle with one colour, two pixels per 4-byte Y U Y V group. x0 is rounded down to
// even, and the loops stop at the bottom row and at the last full pixel pair, so a rectangle may
// overhang the edges.
void put_yuyv(Frame& f, int x0, int y0, int w, int h, Yuv c) {
  for (int y = y0; y < y0 + h && y < f.height; ++y) {
    uint8_t* row = f.plane[0] + static_cast<size_t>(y) * f.stride[0];
    for (int x = x0 & ~1; x < x0 + w && x + 1 < f.width; x += 2) {
      row[x * 2] = c.y;
      row[x * 2 + 1] = c.u;
      row[x * 2 + 2] = c.y;
      row[x * 2 + 3] = c.v;
    }
  }
}

// Bars in the upper two thirds, a grey ramp below.
std::shared_ptr<Frame> make_background(int width, int height) {
  auto f = frame_alloc(PixFmt::kYuyv, width, height, 0);
  const int bars_h = height * 2 / 3;
  // Each bar is 2 pixels wider than an eighth so that rounding leaves no gap: at width 720, bar 1
  // starts at 90 and covers 92 pixels, and bar 2 then overdraws the overlap.
  for (int i = 0; i < 8; ++i) put_yuyv(*f, width * i / 8, 0, width / 8 + 2, bars_h, kBars[i]);
  for (int x = 0; x < width; x += 2) {
    // Luma ramps up from 16 at the left edge: at width 720, x 360 gives 16 + 219*360/720 = 125.
    auto level = static_cast<uint8_t>(16 + 219 * x / width);
    put_yuyv(*f, x, bars_h, 2, height - bars_h, {level, 128, 128});
  }
  return f;
}

void draw_scene(Frame& f, uint32_t n) {
  // The box side is a sixth of the height, at least 16, and even: at 720x288 it is 48.
  const int box = std::max(16, f.height / 6) & ~1;
  const int travel = std::max(1, f.width - box);
  // The box moves 8 pixels per picture and bounces: pos runs over 0..2*travel and its second half
  // is mirrored back. At width 720 travel is 672, and picture 100 gives pos 800, so x = 1344 - 800
  // = 544.
  const int pos = static_cast<int>((n * 8) % (2 * travel));
  const int x = pos < travel ? pos : 2 * travel - pos;
  put_yuyv(f, x, f.height / 3 - box / 2, box, box, {126, 128, 128});  // grey, unlike every bar
  // Cells are sized so that 16 bits fill about half the width: at width 720 each cell is 22
  // pixels.
  const int cell = std::max(2, f.width / (kMarkerBits * 2)) & ~1;
  for (int b = 0; b < kMarkerBits; ++b) {
    // Bit b is white when set and black when clear, with the least significant bit at the left.
    Yuv c = (n >> b) & 1 ? Yuv{235, 128, 128} : Yuv{16, 128, 128};
    put_yuyv(f, b * cell, f.height - cell, cell, cell, c);
  }
}

void close_y4m(Y4mFile& y) {
  if (y.file) std::fclose(y.file);
  // Resetting every field also drops the I420 picture buffer.
  y = {};
}

bool read_y4m_picture(Y4mFile& y) {
  // Reads one FRAME header line and its I420 payload. If either read fails, it seeks back to the
  // first frame and tries once more, so the file loops and false means even the first frame could
  // not be read.
  for (int attempt = 0; attempt < 2; ++attempt) {
    char line[128];
    if (std::fgets(line, sizeof line, y.file) && std::strncmp(line, "FRAME", 5) == 0 &&
        std::fread(y.picture->data.get(), 1, y.picture->size, y.file) == y.picture->size) {
      return true;
    }
    std::fseek(y.file, y.first_frame, SEEK_SET);  // end of file: play it again
  }
  return false;
}

// The next picture at the signal's size, or nullptr.
std::shared_ptr<Frame> next_picture(Camera& c, uint32_t n, int width, int height) {
  std::lock_guard lock(c.mutex);
  if (c.y4m.file) {
    // An unreadable Y4M gives no picture for this tick; the thread skips it without counting.
    if (!read_y4m_picture(c.y4m)) return nullptr;
    return c.y4m_scaler.scale(*c.y4m.picture, nullptr, PixFmt::kYuyv, width, height);
  }
  // The background is rebuilt only when the signal's size changes.
  if (!c.background || c.background->width != width || c.background->height != height) {
    c.background = make_background(width, height);
  }
  auto f = frame_alloc(PixFmt::kYuyv, width, height, 0);
  // Both pictures are YUYV at the same width and height, so f->size matches the background's
  // buffer.
  std::memcpy(f->data.get(), c.background->data.get(), f->size);
  draw_scene(*f, n);
  return f;
}

// The signal the decoder sees, as the camera sends it.
struct Signal {
  bool present;
  int width;
  int height;
  int fps;
};

Signal current_signal() {
  static constexpr int kSizes[4][2] = {{720, 240}, {720, 288}, {1280, 720}, {1920, 1080}};
  static constexpr int kRates[4] = {25, 30, 50, 60};
  const SimDecoderInput in = sim_decoder_input();
  const bool known = in.resolution >= 0 && in.resolution < 4;
  const int* size = kSizes[known ? in.resolution : 0];
  // An out-of-range resolution index falls back to the first size and reports no signal. The rate
  // uses only its low two bits, so rate 5 maps to 30.
  return {in.lock != 0 && known, size[0], size[1], kRates[in.rate & 3]};
}

// Pictures keep their nominal times: after a stall the thread catches up with
// the pictures it owes (up to a second's worth), stamped when they were due.
void camera_thread() {
  pthread_setname_np(pthread_self(), "sim_camera");
  using Clock = std::chrono::steady_clock;
  Camera& c = cam();
  uint32_t n = 0;
  auto next = Clock::now();
  int fps = 25;
  for (;;) {
    bool mirror = false, flip = false;
    {
      std::unique_lock lock(c.mutex);
      // Each due time is one frame interval after the previous one, using the rate read at the
      // last tick (25 before the first). At 30 fps the interval is 33333 microseconds.
      next += std::chrono::microseconds(1000000 / fps);
      if (next < Clock::now() - std::chrono::seconds(1)) next = Clock::now();  // too far behind: start afresh
      // Sleeps until the due time and returns as soon as running is cleared, whether it wakes by
      // notify or by timeout.
      if (c.wake.wait_until(lock, next, [&] { return !c.running; })) return;
      mirror = c.mirror;
      flip = c.flip;
    }
    const Signal s = current_signal();
    fps = s.fps;
    // Without a signal the tick still passes, but n does not advance.
    if (!s.present) continue;
    std::shared_ptr<Frame> f = next_picture(c, n++, s.width, s.height);
    if (!f) continue;
    // Stamped with the time the picture was due, not the time it was built.
    f->pts = pts_at(next);
    if (mirror || flip) frame_mirror_flip(*f, mirror, flip);
    c.pictures++;
    vif_capture(f);
  }
}

}  // namespace

void camera_start() {
  // The thread reads the board's files: it ends before the process tears down
  // its static objects.
  static std::once_flag stop_at_exit;
  std::call_once(stop_at_exit, [] { std::atexit([] { camera_stop(); }); });
  Camera& c = cam();
  std::lock_guard lock(c.mutex);
  // A second start while the thread runs does nothing.
  if (c.running) return;
  c.running = true;
  c.thread = std::thread(camera_thread);
}

void camera_stop() {
  Camera& c = cam();
  std::thread t;
  {
    std::lock_guard lock(c.mutex);
    c.running = false;
    // The thread is moved out under the lock and joined outside it, because the thread needs the
    // mutex to see running cleared. A second stop finds nothing to join.
    t = std::move(c.thread);
  }
  c.wake.notify_all();
  if (t.joinable()) t.join();
}

void camera_set_orientation(bool mirror, bool flip) {
  Camera& c = cam();
  std::lock_guard lock(c.mutex);
  c.mirror = mirror;
  c.flip = flip;
}

}  // namespace media

// Replaces the Y4M source under the camera mutex. Any old file is closed first, and a null path
// goes back to the synthetic scene. A file that fails to open or parse returns -1 and also leaves
// the synthetic scene in use.
int sim_camera_use_y4m(const char* path) {
  auto& c = media::cam();
  std::lock_guard lock(c.mutex);
  media::close_y4m(c.y4m);
  if (!path) return 0;
  media::Y4mFile y;
  y.file = std::fopen(path, "rb");
  if (!y.file) return -1;
  char header[256];
  bool ok = std::fgets(header, sizeof header, y.file) && std::strncmp(header, "YUV4MPEG2 ", 10) == 0;
  std::string h = ok ? header : "";
  // Width and height are the numbers after the W and H tags: "YUV4MPEG2 W640 H480 F25:1" gives 640
  // and 480.
  size_t wpos = h.find(" W"), hpos = h.find(" H"), cpos = h.find(" C");
  if (ok && wpos != std::string::npos && hpos != std::string::npos) {
    y.width = std::atoi(h.c_str() + wpos + 2);
    y.height = std::atoi(h.c_str() + hpos + 2);
  }
  // Only 8-bit 4:2:0 (the default when no colour space is given).
  const std::string colour =
      cpos == std::string::npos ? "420" : h.substr(cpos + 2, h.find_first_of(" \n", cpos + 1) - cpos - 2);
  ok = ok && (colour == "420" || colour == "420jpeg" || colour == "420paldv" || colour == "420mpeg2") &&
       y.width >= 16 && y.height >= 16 && media::picture_size_valid(y.width, y.height);
  if (!ok) {
    media::close_y4m(y);
    return -1;
  }
  // The stream header line has been consumed, so ftell marks the first FRAME, where playback loops
  // back to.
  y.first_frame = std::ftell(y.file);
  // One I420 buffer is reused for every frame read and scaled to YUYV for each picture.
  y.picture = media::frame_alloc(media::PixFmt::kI420, y.width, y.height, 0);
  c.y4m = std::move(y);
  return 0;
}

uint32_t sim_camera_pictures() { return media::cam().pictures; }
