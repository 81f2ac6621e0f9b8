// Person detector handle: set-up from the embedded networks, the forward pass
// with pixel conversion and normalisation, and the checks around decoding.
#include "src/Media/person_detect.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "platform/board_root.h"
#include "src/Media/person_model.h"

// Per-handle engine state. Change_Network replaces it whole, so area limits and outputs do not
// carry over to a new model.
struct PersonModelState {
  const PersonModel* model = nullptr;
  ncnn::Net net;
  std::vector<ncnn::Mat> outputs;  // one per network output; empty before a pass
  int min_area = 0;                // 0 = no limit
  int max_area = 0;
  int input_width = 0;  // of the last forward pass
  int input_height = 0;
};

namespace {

// Memory kept free on top of a model's need before loading or running it.
constexpr uint32_t kMemoryMarginKb = 2048;
// 128 x 128 = 16384; an input's pixel count divided by this is the factor applied to
// PersonModel::memory.
constexpr float kInputPixelsPerUnit = 16384.0f;  // a model's memory is given per 128x128

bool check_handle(const Network_Handle* handle) {
  if (handle) return true;
  std::printf("Error: Please use Init_Network() first.\n");
  return false;
}

bool valid_index(int index) {
  if (index >= 0 && index < kPersonModelCount) return true;
  std::printf("Error: wrong network_index, keep using previous network.\n");
  return false;
}

// Loads network `index` into `state`: 0 or -1.
int load_model(PersonModelState& state, int index) {
  const PersonModel& model = kPersonModels[index];
  // The factor 1.0 checks memory for one 128x128 unit before the weights are read.
  if (!CheckFreeMemory(model.memory, 1.0f)) return -1;
  if (state.net.load_param_mem(model.param) != 0 ||
      state.net.load_model(model.weights, model.weights_size) != 0)
    return -1;
  state.model = &model;
  // One empty Mat per output, so outputs_ready is false until a pass succeeds.
  state.outputs.assign(size_t(model.output_count), ncnn::Mat());
  return 0;
}

bool outputs_ready(const PersonModelState& state) {
  // Only the first output is tested. Forward_Network clears all outputs on any failure, so a
  // filled first output marks a complete pass.
  return !state.outputs.empty() && !state.outputs.front().empty();
}

// The picture's pixel layout turned into the model's, 0 for an unknown layout.
int pixel_type(int colours, int model_pixel) {
  bool gray_model = model_pixel == PERSON_PIXEL_GRAY;
  // Converts between gray and RGB when the picture and the model differ.
  if (colours == 1) return gray_model ? ncnn::Mat::PIXEL_GRAY : ncnn::Mat::PIXEL_GRAY2RGB;
  if (colours == 3) return gray_model ? ncnn::Mat::PIXEL_RGB2GRAY : ncnn::Mat::PIXEL_RGB;
  return 0;
}

// Network input size for a height x width request under the area limits. Sides
// stay below kMaxSide, which no picture conversion takes.
void input_size(const PersonModelState& state, int height, int width, int* in_h, int* in_w) {
  constexpr double kMaxSide = 1 << 16;
  int align = 1 << state.model->align_shift;
  double h = std::clamp(double(height), 0.0, kMaxSide);
  double w = std::clamp(double(width), 0.0, kMaxSide);
  double area = h * w;
  double scale = 0;
  // min_area scales the picture up and max_area scales it down, each to the limit's area with the
  // aspect ratio kept. Set_Area_Limit keeps max >= min, so at most one of them applies.
  if (area > 0 && state.min_area > 0 && area < state.min_area)
    scale = std::sqrt(state.min_area / area);
  if (area > 0 && state.max_area > 0 && area > state.max_area)
    scale = std::sqrt(state.max_area / area);
  // Scaled sides are rounded down to the alignment before the final round-up.
  auto align_down = [&](double side) {
    return double(int(std::min(side, kMaxSide)) / align * align);
  };
  if (scale > 0) {
    h = align_down(h * scale);
    w = align_down(w * scale);
  }
  *in_h = (int(h) + align - 1) / align * align;
  *in_w = (int(w) + align - 1) / align * align;
}

// The output of a classifier or feature model, copied into the handle.
const float* model_output(Network_Handle* handle, int type) {
  if (!check_handle(handle)) return nullptr;
  PersonModelState& state = *handle->model;
  if (state.model->type != type || !outputs_ready(state)) return nullptr;
  // The returned pointer points into handle->output, so the next call of either accessor replaces
  // what it points at.
  handle->output = state.outputs.front().data;
  return handle->output.data();
}

}  // namespace

int CheckFreeMemory(uint32_t units, float factor) {
  FILE* f = plat_fopen("/proc/meminfo", "r");
  if (!f) {
    std::printf("Warning: Cannot open /proc/meminfo, the amount of free memory is unknown.\n");
    return 1;
  }
  char line[128];
  unsigned long available_kb = 0;
  bool found = false;
  // Reading stops at the first MemAvailable line. A file without that line counts as enough
  // memory, like an unreadable one.
  while (!found && std::fgets(line, sizeof line, f))
    found = std::sscanf(line, "MemAvailable: %lu", &available_kb) == 1;
  std::fclose(f);
  if (!found) return 1;
  // units are bytes, so this gives kilobytes. For example, 10485760 bytes at factor 4 (a 256x256
  // input) need 40960 KB, plus the 2048 KB margin.
  double required_kb = double(units) * double(factor) / 1024.0;
  if (required_kb + kMemoryMarginKb <= double(available_kb)) return 1;
  std::printf("Error: Require %u KB + %u KB margin, but only %u KB are available.\n",
              unsigned(required_kb), kMemoryMarginKb, unsigned(available_kb));
  return 0;
}

int Init_Network(Network_Handle** handle, Network_Param* params) {
  if (!handle || !params) return -1;
  // This is only a warning: a non-null *handle is overwritten, not released.
  if (*handle)
    std::printf("Warning: The handle is not NULL, it may be already initialized before.\n");
  if (!valid_index(params->network_index)) return -1;
  // Both parts stay owned by unique_ptr until the model loads, so a failure frees them and leaves
  // *handle untouched.
  auto made = std::make_unique<Network_Handle>();
  auto state = std::make_unique<PersonModelState>();
  // The caller's Network_Param is kept by pointer and must outlive the handle. Later passes read
  // its size, thresholds and thread count.
  made->param = params;
  // A negative max_detection leaves no boxes, which makes GetBBox return 0.
  made->boxes.resize(size_t(std::max(params->max_detection, 0)));
  made->box_count = 0;
  if (load_model(*state, params->network_index) != 0) return -1;
  made->model = state.release();
  *handle = made.release();
  std::printf("Network handle (%p) is successfully created.\n", static_cast<void*>(*handle));
  return 0;
}

void Release_Network(Network_Handle** handle) {
  if (!handle || !*handle) {
    std::printf("Error: Cannot release NULL handle.\n");
    return;
  }
  Network_Handle* h = *handle;
  std::printf("Network handle (%p) is successfully released.\n", static_cast<void*>(h));
  // The state is owned by the handle and freed with it.
  delete h->model;
  delete h;
  *handle = nullptr;
}

int Forward_Network(Network_Handle* handle, const unsigned char* data, int height, int width,
                    int colours, int stride) {
  if (!check_handle(handle)) return -1;
  if (stride < width) {
    std::printf("Error: stride CANNOT be less than width.\n");
    return -1;
  }
  PersonModelState& state = *handle->model;
  const PersonModel& model = *state.model;
  // Outputs are cleared first, so a pass that fails at any step leaves GetBBox and the accessors
  // refusing stale results.
  for (ncnn::Mat& out : state.outputs) out = ncnn::Mat();
  int type = pixel_type(colours, model.pixel);
  if (type == 0) {
    std::printf("Error: Only support input color = 1 (Gray) or 3 (RGB/BGR).\n");
    return -1;
  }
  int in_h = 0, in_w = 0;
  // The network size comes from the parameters, not from this picture, and the picture is resized
  // to it.
  input_size(state, handle->param->height, handle->param->width, &in_h, &in_w);
  if (!CheckFreeMemory(model.memory, float(in_w) * float(in_h) / kInputPixelsPerUnit)) {
    std::printf("Error: Memory is not enough to inference %dx%d image by current model.\n", in_w,
                in_h);
    return -1;
  }
  ncnn::Mat input =
      ncnn::Mat::from_pixels_resize(data, type, width, height, stride * colours, in_w, in_h);
  if (input.empty()) {
    std::printf("Error: Target size is too large for current memory space.\n");
    return -1;
  }
  input.substract_mean_normalize(model.mean, model.norm);
  if (!model.output_blobs) {
    std::printf("Error: Failed to do Foward_Network(), something wrong in the library.\n");
    return -1;
  }
  ncnn::Extractor extractor = state.net.create_extractor();
  extractor.set_num_threads(handle->param->num_threads);
  extractor.set_light_mode(true);
  int result = extractor.input(model.input_blob, input);
  // Extraction stops at the first failure; that result is returned after all outputs are cleared.
  for (int o = 0; result == 0 && o < model.output_count; ++o)
    result = extractor.extract(model.output_blobs[o], state.outputs[size_t(o)]);
  if (result != 0) {
    for (ncnn::Mat& out : state.outputs) out = ncnn::Mat();
    return result;
  }
  // The input size is recorded only on success, and sigmoid decoding divides the anchors by it.
  state.input_width = in_w;
  state.input_height = in_h;
  return 0;
}

int Forward_Network_Packed(Network_Handle* handle, const unsigned char* data, int height, int width,
                           int colours) {
  // A stride equal to the width means the rows follow each other without padding.
  return Forward_Network(handle, data, height, width, colours, width);
}

int GetBBox(Network_Handle* handle, int height, int width) {
  if (!check_handle(handle)) return -1;
  const PersonModelState& state = *handle->model;
  const PersonModel& model = *state.model;
  // The checks run in this order and each failure returns 0, so a 0 does not distinguish "no
  // persons" from an error. Only a null handle gives -1.
  if (model.type == PERSON_MODEL_CLASSIFIER) {
    std::printf("Error: It's a classification model. Please use Get_Prob().\n");
    return 0;
  }
  if (model.type != PERSON_MODEL_SOFTMAX && model.type != PERSON_MODEL_SIGMOID) {
    std::printf("Error: Unknown detector.\n");
    return 0;
  }
  if (!model.anchor_count || !model.anchors ||
      (model.type == PERSON_MODEL_SIGMOID && !model.anchor_index)) {
    std::printf("Error: Cannot get detection without given related information.\n");
    return 0;
  }
  if (!outputs_ready(state)) {
    std::printf("Error: Please use Forward_Network() first.\n");
    return 0;
  }
  if (handle->boxes.empty()) {
    std::printf("No result obtained because boxes == NULL or max_detection == 0.\n");
    return 0;
  }
  // Boxes are scaled to this call's height and width, which may differ from the size the network
  // ran at.
  PersonDecodeInput in{state.input_width,
                       state.input_height,
                       handle->param->score_threshold,
                       handle->param->nms_threshold,
                       width,
                       height};
  handle->box_count = person_decode(model, state.outputs, in, handle->boxes);
  return handle->box_count;
}

const float* Get_Prob(Network_Handle* handle) {
  return model_output(handle, PERSON_MODEL_CLASSIFIER);
}

const float* Get_Feature(Network_Handle* handle) {
  return model_output(handle, PERSON_MODEL_FEATURE);
}

int Get_Feature_Size(Network_Handle* handle) {
  if (!check_handle(handle)) return -1;
  return handle->model->model->type == PERSON_MODEL_FEATURE ? handle->model->model->classes : 0;
}

int Get_Class_Num(Network_Handle* handle) {
  if (!check_handle(handle)) return -1;
  return handle->model->model->classes;
}

int Get_Model_Type(Network_Handle* handle) {
  if (!check_handle(handle)) return -1;
  // Maps the internal type numbers to the public ones; both detector kinds report 1.
  switch (handle->model->model->type) {
    case PERSON_MODEL_CLASSIFIER:
      return 0;
    case PERSON_MODEL_SOFTMAX:
    case PERSON_MODEL_SIGMOID:
      return 1;
    case PERSON_MODEL_FEATURE:
      return 2;
    default:
      return -1;
  }
}

int Get_Input_Align(Network_Handle* handle) {
  if (!check_handle(handle)) return -1;
  return 1 << handle->model->model->align_shift;
}

int Set_Area_Limit(Network_Handle* handle, int min_area, int max_area) {
  if (!check_handle(handle)) return -1;
  if (min_area < 0 || max_area < 0) {
    std::printf("Error: area must be positive or zero (no constraint).\n");
    return -1;
  }
  // 0 on either side means no limit, so the order of the two is checked only when both are set.
  // The limits apply from the next forward pass.
  if (max_area > 0 && min_area > 0 && max_area < min_area) {
    std::printf(
        "Error: if max_area > 0 and min_area > 0, then it should be max_area >= min_area.\n");
    return -1;
  }
  handle->model->min_area = min_area;
  handle->model->max_area = max_area;
  return 0;
}

int Change_Network(Network_Handle* handle, int index) {
  if (!check_handle(handle)) return -1;
  if (!valid_index(index)) return -1;
  // The new model is loaded before the old state is freed, so a failure keeps the previous network
  // usable. A success resets the area limits and needs a new forward pass before decoding.
  auto state = std::make_unique<PersonModelState>();
  if (load_model(*state, index) != 0) return -1;
  delete handle->model;
  handle->model = state.release();
  std::printf("Successfully changed to model #%d\n", index);
  return 0;
}
