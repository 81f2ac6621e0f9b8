#pragma once
// Embedded networks of the person detector and the decoding of detector outputs.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/ncnn.h"
#include "src/Media/person_detect.h"

enum PersonModelType {
  PERSON_MODEL_CLASSIFIER = 0,
  PERSON_MODEL_SOFTMAX = 2,  // detector, softmax class scores
  PERSON_MODEL_SIGMOID = 3,  // detector, sigmoid class scores, anchor masks per output
  PERSON_MODEL_FEATURE = 10,
};

enum PersonPixel { PERSON_PIXEL_GRAY = 0, PERSON_PIXEL_RGB = 1 };

// One network: its blobs and what the detector needs to feed and decode it.
// Anchors are width, height pairs. Output o owns anchor_count[o] anchors, numbered
// after those of the outputs before it; a softmax detector takes them in that
// order (in grid cells), a sigmoid detector through anchor_index (in input pixels).
struct PersonModel {
  const char* param;
  const unsigned char* weights;
  size_t weights_size;
  int type;
  int classes;  // or the feature length
  int input_blob;
  const int* output_blobs;
  int output_count;
  const int* anchor_count;
  const float* anchors;
  const int* anchor_index;
  int pixel;
  float mean[3];
  float norm[3];
  int align_shift;
  uint32_t memory;  // bytes needed per 128x128 input pixels
};

inline constexpr int kPersonModelCount = 2;
extern const PersonModel kPersonModels[kPersonModelCount];

// What one decoding needs besides the detector outputs.
struct PersonDecodeInput {
  int input_width;  // network input size of the pass
  int input_height;
  float score_threshold;
  float nms_threshold;
  int width;  // caller's picture
  int height;
};

// Decodes YOLO-style detector outputs into `boxes` (at most boxes.size(), the
// best-scored when more survive suppression), clamped to the picture: the count.
int person_decode(const PersonModel& model, const std::vector<ncnn::Mat>& outputs,
                  const PersonDecodeInput& in, std::span<BBox> boxes);
