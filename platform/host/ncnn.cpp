// Inference engine on the host: OpenCV's dnn module behind the engine's calls.
#include "platform/ncnn.h"

#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

namespace ncnn {

namespace {
// Largest picture the conversion takes (values of all channels).
constexpr size_t kMaxValues = size_t(1) << 26;
}  // namespace

// Holds the network text given to load_param_mem, the network read from it, and the layer names
// used to resolve blob numbers.
struct NetState {
  std::string description;
  cv::dnn::Net net;
  std::vector<std::string> layers;  // blob n is the output of layers[n - 1]
};

// Planar storage, one plane per channel: width 4, height 3 and 3 channels give cstep 12 and 36
// values.
Mat::Mat(int width, int height, int channels)
    : w(width),
      h(height),
      c(channels),
      cstep(size_t(width) * size_t(height)),
      data(cstep * size_t(channels)) {}

Mat Mat::from_pixels_resize(const unsigned char* pixels, int type, int w, int h, int stride,
                            int target_w, int target_h) {
  // The input channel count comes from the low 16 bits, the output count from the high 16 bits, or
  // from the whole type when those are zero. The output is capped at kMaxValues: 8192x8192 with
  // one channel fits exactly, but three channels are refused.
  int in_channels = (type & 0xFFFF) == PIXEL_RGB ? 3 : 1;
  int out_channels = (type >> 16 ? type >> 16 : type) == PIXEL_RGB ? 3 : 1;
  if (!pixels || w <= 0 || h <= 0 || target_w <= 0 || target_h <= 0 || stride < w * in_channels ||
      size_t(target_w) * size_t(target_h) * size_t(out_channels) > kMaxValues)
    return {};
  try {
    // Wraps the caller's pixels without copying, stepping stride bytes per row.
    cv::Mat src(h, w, CV_8UC(in_channels), const_cast<unsigned char*>(pixels), size_t(stride));
    cv::Mat converted = src;
    if (type == PIXEL_GRAY2RGB) cv::cvtColor(src, converted, cv::COLOR_GRAY2RGB);
    if (type == PIXEL_RGB2GRAY) cv::cvtColor(src, converted, cv::COLOR_RGB2GRAY);
    cv::Mat resized = converted;
    // Bilinear resize, and only when the size changes.
    if (target_w != w || target_h != h)
      cv::resize(converted, resized, cv::Size(target_w, target_h), 0, 0, cv::INTER_LINEAR);
    Mat out(target_w, target_h, out_channels);
    // Repacks interleaved bytes into planes: the value at row[x*C+q] lands in plane q at index
    // y*w+x.
    for (int y = 0; y < target_h; ++y) {
      const unsigned char* row = resized.ptr<unsigned char>(y);
      for (int x = 0; x < target_w; ++x)
        for (int q = 0; q < out_channels; ++q)
          out.channel(q)[size_t(y) * size_t(target_w) + size_t(x)] = row[x * out_channels + q];
    }
    return out;
  } catch (const cv::Exception& e) {
    std::printf("ncnn: pixel conversion failed: %s\n", e.what());
    return {};
  }
}

// Subtracts the mean first, then multiplies; a null array skips its step.
void Mat::substract_mean_normalize(const float* mean_vals, const float* norm_vals) {
  for (int q = 0; q < c; ++q) {
    float* plane = channel(q);
    for (size_t i = 0; i < cstep; ++i) {
      if (mean_vals) plane[i] -= mean_vals[q];
      if (norm_vals) plane[i] *= norm_vals[q];
    }
  }
}

Net::Net() : state_(std::make_unique<NetState>()) {}
Net::~Net() = default;

// Stores the text only; load_model must follow to build the network.
int Net::load_param_mem(const char* text) {
  if (!text || !*text) return -1;
  state_->description = text;
  return 0;
}

// The network is built from the stored text and the weights. On failure it is reset, so extract
// cannot use a half-built one. A network with no layers also counts as failure.
int Net::load_model(const unsigned char* data, size_t size) {
  if (state_->description.empty() || !data || size == 0) return -1;
  try {
    state_->net =
        cv::dnn::readNetFromDarknet(state_->description.data(), state_->description.size(),
                                    reinterpret_cast<const char*>(data), size);
    state_->layers = state_->net.getLayerNames();
  } catch (const cv::Exception& e) {
    std::printf("ncnn: cannot load the network: %s\n", e.what());
    state_->net = cv::dnn::Net();
    state_->layers.clear();
    return -1;
  }
  return state_->layers.empty() ? -1 : 0;
}

// The extractor keeps the Net's state pointer, so it is usable only while the Net lives.
Extractor Net::create_extractor() const { return Extractor(state_.get()); }

void Extractor::set_light_mode(bool) {}

// Counts of 0 or below become 1. The count is applied through cv::setNumThreads at each extract,
// which sets OpenCV's thread count for the whole process.
void Extractor::set_num_threads(int count) { threads_ = count > 0 ? count : 1; }

// Only blob 0 is accepted as input.
int Extractor::input(int blob_index, const Mat& in) {
  if (blob_index != 0 || state_->layers.empty() || in.empty()) return -1;
  input_ = in;
  input_index_ = blob_index;
  return 0;
}

int Extractor::extract(int blob_index, Mat& out) {
  if (input_index_ != 0 || blob_index < 1 || size_t(blob_index) > state_->layers.size()) return -1;
  try {
    int shape[4] = {1, input_.c, input_.h, input_.w};
    // Shapes the input as 1xCxHxW over its own data, without copying.
    cv::Mat blob(4, shape, CV_32F, input_.data.data());
    cv::setNumThreads(threads_);
    state_->net.setInput(blob);
    cv::Mat result = state_->net.forward(state_->layers[size_t(blob_index) - 1]);
    int dims = result.dims;
    // Dimensions 1, 2 and 3 become channels, height and width, and missing ones count as 1: a
    // 1x255x13x13 result gives a 13x13 Mat with 255 channels. Results whose total differs, such as
    // a five-dimensional one, are refused.
    Mat planes(dims > 3 ? result.size[3] : 1, dims > 2 ? result.size[2] : 1,
               dims > 1 ? result.size[1] : 1);
    if (result.type() != CV_32F || !result.isContinuous() || result.total() != planes.data.size())
      return -1;
    const float* values = result.ptr<float>();
    planes.data.assign(values, values + result.total());
    out = std::move(planes);
    return 0;
  } catch (const cv::Exception& e) {
    std::printf("ncnn: extraction failed: %s\n", e.what());
    return -1;
  }
}

}  // namespace ncnn
