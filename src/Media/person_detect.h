#pragma once
// Person detector: a small convolutional network run on an RGB or gray picture,
// returning the boxes of the persons it finds. The networks are embedded program
// data (index 0 the person detector, index 1 a second model); a handle holds one
// of them. Failures print a line on standard output and return -1 (set-up,
// forward pass) or 0 boxes (decoding); a handle stays usable after a failed pass.
#include <cstdint>
#include <vector>

// Kept by pointer in the handle: the caller may change height and width between
// passes (they set the network's input size).
struct Network_Param {
  int32_t height;
  int32_t width;
  float score_threshold;
  float nms_threshold;  // IoU above which the lower-scored box of a class is dropped
  int32_t num_threads;
  int32_t max_detection;  // size of the box array
  int32_t network_index;  // 0 or 1
};

// One detection in the caller's picture, clamped to it.
struct BBox {
  int16_t x1;
  int16_t y1;
  int16_t x2;
  int16_t y2;
  int16_t class_idx;
  float score;
};

struct PersonModelState;

struct Network_Handle {
  Network_Param* param;
  PersonModelState* model;
  std::vector<BBox> boxes;    // max_detection entries; the first box_count are valid
  std::vector<float> output;  // classifier probabilities or features
  int box_count;              // boxes of the last GetBBox
};

// 0 or -1. Creates *handle for params->network_index.
int Init_Network(Network_Handle** handle, Network_Param* params);
// Frees everything of *handle and sets it to null.
void Release_Network(Network_Handle** handle);

// Runs the network on a picture of `colours` (1 gray, 3 RGB) bytes per pixel whose
// rows are `stride` pixels apart: 0 or -1 (or the engine's failure result).
int Forward_Network(Network_Handle* handle, const unsigned char* data, int height, int width,
                    int colours, int stride);
int Forward_Network_Packed(Network_Handle* handle, const unsigned char* data, int height, int width,
                           int colours);

// Decodes the last pass into handle->boxes for a picture of height x width:
// the number of boxes, 0 on any failure (-1 for a null handle).
int GetBBox(Network_Handle* handle, int height, int width);

// Accessors; each prints "Error: Please use Init_Network() first." for a null handle.
const float* Get_Prob(Network_Handle* handle);     // classifier output, null if none
const float* Get_Feature(Network_Handle* handle);  // feature output, null if none
int Get_Feature_Size(Network_Handle* handle);
int Get_Class_Num(Network_Handle* handle);
int Get_Model_Type(Network_Handle* handle);  // 0 classifier, 1 detector, 2 features, -1 other
int Get_Input_Align(Network_Handle* handle);
int Set_Area_Limit(Network_Handle* handle, int min_area, int max_area);  // 0 or -1
int Change_Network(Network_Handle* handle, int index);                   // 0 or -1

// 1 when MemAvailable of "/proc/meminfo" covers units x factor bytes and the
// margin, else 0; an unreadable file counts as enough.
int CheckFreeMemory(uint32_t units, float factor);
