#pragma once
// Inference engine: a network built from a parameter blob and a weight blob in
// memory, one extractor per picture, and the pixel conversion that feeds it.
// Blobs are numbered: 0 is the network input, n >= 1 the output of the engine's
// n-th layer. On the host the engine is OpenCV's dnn module; the parameter blob is
// a Darknet network description (text) and the weight blob its weight file.
// Nothing here throws; calls report failures as non-zero results or empty Mats.
#include <cstddef>
#include <memory>
#include <vector>

namespace ncnn {

// Float planes: c channels of h rows of w values, channel q at data + q * cstep.
class Mat {
 public:
  enum PixelType {
    PIXEL_RGB = 1,
    PIXEL_GRAY = 2,
    PIXEL_GRAY2RGB = PIXEL_GRAY | (PIXEL_RGB << 16),
    PIXEL_RGB2GRAY = PIXEL_RGB | (PIXEL_GRAY << 16),
  };

  Mat() = default;
  Mat(int w, int h, int c);

  bool empty() const { return data.empty(); }
  float* channel(int q) { return data.data() + size_t(q) * cstep; }
  const float* channel(int q) const { return data.data() + size_t(q) * cstep; }

  // 8-bit pixels (rows of `stride` bytes) converted by `type` and resized
  // bilinearly to target_w x target_h; empty when a size is not positive or the
  // target is too large to hold.
  static Mat from_pixels_resize(const unsigned char* pixels, int type, int w, int h, int stride,
                                int target_w, int target_h);

  // value = (value - mean[q]) * norm[q] per channel; a null table skips its step.
  void substract_mean_normalize(const float* mean_vals, const float* norm_vals);

  int w = 0;
  int h = 0;
  int c = 0;
  size_t cstep = 0;
  std::vector<float> data;
};

struct NetState;
class Extractor;

class Net {
 public:
  Net();
  ~Net();
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  // 0 on success, -1 when the description cannot be read.
  int load_param_mem(const char* text);
  // Weights for the loaded description: 0 on success, -1 otherwise.
  int load_model(const unsigned char* data, size_t size);
  Extractor create_extractor() const;

 private:
  friend class Extractor;
  std::unique_ptr<NetState> state_;
};

class Extractor {
 public:
  // Light mode frees intermediate blobs early; OpenCV's dnn keeps its own blob
  // memory, so on the host this changes nothing.
  void set_light_mode(bool enable);
  void set_num_threads(int count);
  // 0 on success, -1 for an unknown blob or a network that is not loaded.
  int input(int blob_index, const Mat& in);
  // Runs the network up to the blob: 0 on success, -1 on failure.
  int extract(int blob_index, Mat& out);

 private:
  friend class Net;
  explicit Extractor(NetState* state) : state_(state) {}
  NetState* state_;
  Mat input_;
  int input_index_ = -1;
  int threads_ = 1;
};

}  // namespace ncnn
