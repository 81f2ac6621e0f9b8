// Decoding of YOLO-style detector outputs: candidates above the score threshold,
// per-class suppression, the best boxes, clamping to the picture.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "src/Media/person_model.h"

namespace {

// One decoded box in picture pixels before clamping, with its class and combined score.
struct Candidate {
  int32_t x1, y1, x2, y2;
  int class_idx;
  float score;
};

// Box edges stay far inside int32 whatever exp() returned (inf and NaN included).
constexpr float kCoordLimit = float(1 << 24);

float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// Truncates toward zero. NaN fails the first test and maps to the negative limit.
int32_t to_coord(float v) {
  if (!(v > -kCoordLimit)) return -int32_t(kCoordLimit);
  if (v > kCoordLimit) return int32_t(kCoordLimit);
  return int32_t(v);
}

// Computes intersection over union in 64-bit arithmetic. Boxes that only touch give 0, and a
// non-positive union gives 0 instead of a division.
double iou(const Candidate& a, const Candidate& b) {
  int64_t w = int64_t(std::min(a.x2, b.x2)) - std::max(a.x1, b.x1);
  int64_t h = int64_t(std::min(a.y2, b.y2)) - std::max(a.y1, b.y1);
  int64_t inter = (w >= 0 && h >= 0) ? w * h : 0;
  int64_t area_a = int64_t(a.x2 - a.x1) * (a.y2 - a.y1);
  int64_t area_b = int64_t(b.x2 - b.x1) * (b.y2 - b.y1);
  int64_t uni = area_a + area_b - inter;
  return uni > 0 ? double(inter) / double(uni) : 0.0;
}

// First anchor of output o in the model's anchor numbering.
int anchor_base(const PersonModel& model, int o) {
  int base = 0;
  for (int i = 0; i < o; ++i) base += model.anchor_count[i];
  return base;
}

// Best class score and index of one cell from channel `first` on.
void best_class(const PersonModel& model, const ncnn::Mat& out, int first, size_t cell,
                float* score, int* index) {
  *score = 1.0f;
  *index = 0;
  // A single-class model scores every cell 1 for class 0, so objectness alone decides.
  if (model.classes <= 1) return;
  // Subtracting the largest raw value keeps every softmax exponential at most 1.
  float top = out.channel(first)[cell];
  for (int k = 1; k < model.classes; ++k)
    if (out.channel(first + k)[cell] > top) top = out.channel(first + k)[cell];
  float sum = 0.0f;
  if (model.type == PERSON_MODEL_SOFTMAX)
    for (int k = 0; k < model.classes; ++k) sum += std::exp(out.channel(first + k)[cell] - top);
  *score = -1.0f;
  for (int k = 0; k < model.classes; ++k) {
    float raw = out.channel(first + k)[cell];
    float s = model.type == PERSON_MODEL_SOFTMAX ? std::exp(raw - top) / sum : sigmoid(raw);
    if (s > *score) {
      *score = s;
      *index = k;
    }
  }
}

// Calls visit(output, anchor, row, col) for every cell whose objectness passes.
template <typename Visit>
void for_passing_cells(const PersonModel& model, const std::vector<ncnn::Mat>& outputs,
                       float raw_threshold, Visit visit) {
  // Each anchor takes step channels in the order x, y, w, h, objectness, then one per class.
  int step = 5 + model.classes;
  for (int o = 0; o < model.output_count && size_t(o) < outputs.size(); ++o) {
    const ncnn::Mat& out = outputs[size_t(o)];
    for (int a = 0; a < model.anchor_count[o]; ++a) {
      // Anchors whose channels the output lacks are skipped, as are outputs beyond outputs.size().
      if ((a + 1) * step > out.c) break;
      const float* objectness = out.channel(a * step + 4);
      for (int row = 0; row < out.h; ++row)
        for (int col = 0; col < out.w; ++col)
          if (objectness[size_t(row) * size_t(out.w) + size_t(col)] >= raw_threshold)
            visit(o, a, row, col);
    }
  }
}

int16_t clamp_edge(int32_t v, int size) {
  // Edges are limited to 0..size-1 and capped at 32767 for int16; a size of 0 gives 0.
  return int16_t(std::clamp(v, 0, std::clamp(size - 1, 0, 32767)));
}

}  // namespace

int person_decode(const PersonModel& model, const std::vector<ncnn::Mat>& outputs,
                  const PersonDecodeInput& in, std::span<BBox> boxes) {
  float t = in.score_threshold;
  // This is the logit of the threshold, so raw objectness >= raw_threshold matches sigmoid >= t
  // without an exp per cell. For example, t = 0.5 gives -log(1) = 0.
  float raw_threshold = -std::log((1.0f - t) / (t + 1e-16f));
  size_t count = 0;
  // The first pass only counts cells, so the candidate buffer is reserved once. If that
  // reservation fails, the error is printed and no boxes are returned.
  for_passing_cells(model, outputs, raw_threshold, [&](int, int, int, int) { ++count; });
  if (count == 0) return 0;

  std::vector<Candidate> found;
  try {
    found.reserve(count);
  } catch (const std::bad_alloc&) {
    std::printf("Error: Cannot allocate buffer in GetBBox().\n");
    return 0;
  }
  int step = 5 + model.classes;
  for_passing_cells(model, outputs, raw_threshold, [&](int o, int a, int row, int col) {
    const ncnn::Mat& out = outputs[size_t(o)];
    size_t cell = size_t(row) * size_t(out.w) + size_t(col);
    auto raw = [&](int k) { return out.channel(a * step + k)[cell]; };
    float class_score = 1.0f;
    int class_idx = 0;
    best_class(model, out, a * step + 5, cell, &class_score, &class_idx);
    // Passing objectness is not enough: the product of the class score and the objectness score
    // must also reach t.
    float score = class_score * sigmoid(raw(4));
    if (score < t) return;
    // Softmax type: anchors in cells of this output; sigmoid type: in input pixels,
    // taken through the output's anchor indexes.
    int anchor = anchor_base(model, o) + a;
    bool softmax = model.type == PERSON_MODEL_SOFTMAX;
    const float* anchor_wh = &model.anchors[2 * (softmax ? anchor : model.anchor_index[anchor])];
    float box_w = std::exp(raw(2)) * anchor_wh[0] / float(softmax ? out.w : in.input_width);
    float box_h = std::exp(raw(3)) * anchor_wh[1] / float(softmax ? out.h : in.input_height);
    // Centres are fractions of the picture. Column 3 with sigmoid 0.5 on a 13-wide grid gives 3.5
    // / 13 = 0.269, about pixel 112 of a 416-wide picture.
    float cx = (float(col) + sigmoid(raw(0))) / float(out.w);
    float cy = (float(row) + sigmoid(raw(1))) / float(out.h);
    // Adding 0.5 before to_coord truncates rounds positive edges to the nearest pixel.
    found.push_back({to_coord((cx - box_w / 2) * float(in.width) + 0.5f),
                     to_coord((cy - box_h / 2) * float(in.height) + 0.5f),
                     to_coord((cx + box_w / 2) * float(in.width) + 0.5f),
                     to_coord((cy + box_h / 2) * float(in.height) + 0.5f), class_idx, score});
  });

  // A box goes when a strictly better box of its class overlaps it too much.
  std::vector<Candidate> kept;
  try {
    kept.reserve(found.size());
  } catch (const std::bad_alloc&) {
    std::printf("Error: cannot allocate buffer in NMS().\n");
    return 0;
  }
  for (const Candidate& box : found) {
    // Quadratic in the number of candidates. Each box is tested against all candidates, dropped
    // ones included, and equal scores never suppress each other.
    bool dropped = std::any_of(found.begin(), found.end(), [&](const Candidate& other) {
      return other.class_idx == box.class_idx && other.score > box.score &&
             iou(box, other) > in.nms_threshold;
    });
    if (!dropped) kept.push_back(box);
  }

  // Stable, so equal scores keep their order of discovery: output, anchor, row, column.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  // Only the best boxes.size() survivors are written, and the return value says how many.
  size_t n = std::min(kept.size(), boxes.size());
  for (size_t i = 0; i < n; ++i) {
    const Candidate& c = kept[i];
    boxes[i] = {clamp_edge(c.x1, in.width), clamp_edge(c.y1, in.height),
                clamp_edge(c.x2, in.width), clamp_edge(c.y2, in.height),
                int16_t(c.class_idx),       c.score};
  }
  return int(n);
}
