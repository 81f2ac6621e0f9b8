// Decoding of synthetic detector outputs: thresholds, per-class suppression, the
// best boxes and clamping to the picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

#include "src/Media/person_model.h"

namespace {

float logit(float p) { return std::log(p / (1 - p)); }

// One wanted detection in picture pixels (the picture is the network input).
struct Place {
  int row, col;        // output cell
  float cx, cy, w, h;  // box in pixels; the centre must lie inside the cell
  float score;         // objectness
  int class_idx;       // highest class (others get a lower logit)
  float raw_w = 0;     // when non-zero: dw and dh as given instead of from w and h
};

// A softmax-type detector with one output of grid_w x grid_h cells of 32 pixels,
// one anchor of one cell, `classes` classes.
struct SoftmaxDetector {
  int grid_w, grid_h, classes;
  int anchor_count[1] = {1};
  float anchors[2] = {1.0f, 1.0f};
  int output_blob[1] = {1};
  PersonModel model{};
  std::vector<ncnn::Mat> outputs;

  SoftmaxDetector(int gw, int gh, int cls) : grid_w(gw), grid_h(gh), classes(cls) {
    model.type = PERSON_MODEL_SOFTMAX;
    model.classes = classes;
    model.output_blobs = output_blob;
    model.output_count = 1;
    model.anchor_count = anchor_count;
    model.anchors = anchors;
    outputs.emplace_back(grid_w, grid_h, 5 + classes);
    for (float& v : outputs[0].data) v = 0;
    std::fill_n(outputs[0].channel(4), outputs[0].cstep, -20.0f);
  }

  void place(const Place& p) {
    ncnn::Mat& out = outputs[0];
    size_t cell = size_t(p.row) * size_t(grid_w) + size_t(p.col);
    out.channel(0)[cell] = logit(p.cx / 32 - p.col);
    out.channel(1)[cell] = logit(p.cy / 32 - p.row);
    out.channel(2)[cell] = p.raw_w ? p.raw_w : std::log(p.w / 32);
    out.channel(3)[cell] = p.raw_w ? p.raw_w : std::log(p.h / 32);
    out.channel(4)[cell] = logit(p.score);
    for (int k = 0; k < classes; ++k) out.channel(5 + k)[cell] = k == p.class_idx ? 8.0f : 0.0f;
  }

  std::vector<BBox> decode(int max_detection) {
    std::vector<BBox> boxes(static_cast<size_t>(max_detection));
    PersonDecodeInput in{grid_w * 32, grid_h * 32, 0.4f, 0.5f, grid_w * 32, grid_h * 32};
    boxes.resize(size_t(person_decode(model, outputs, in, boxes)));
    return boxes;
  }
};

using Box = std::tuple<int, int, int, int>;

std::vector<Box> corners(const std::vector<BBox>& boxes) {
  std::vector<Box> out;
  for (const BBox& b : boxes) out.emplace_back(b.x1, b.y1, b.x2, b.y2);
  std::sort(out.begin(), out.end());
  return out;
}

struct DecodeCase {
  const char* name;
  int classes;
  std::vector<Place> places;
  std::vector<Box> expected;  // sorted
};

// Picture 320x64: ten cells across, two down.
const DecodeCase kCases[] = {
    {"one box inside the picture", 1, {{0, 1, 48, 16, 32, 24, 0.9f, 0}}, {{32, 4, 64, 28}}},
    {"objectness below the threshold", 1, {{0, 1, 48, 16, 32, 24, 0.39f, 0}}, {}},
    {"box past the top left is clamped", 1, {{0, 0, 8, 8, 40, 40, 0.9f, 0}}, {{0, 0, 28, 28}}},
    {"box past the bottom right is clamped",
     1,
     {{1, 9, 312, 56, 40, 40, 0.9f, 0}},
     {{292, 36, 319, 63}}},
    {"huge exponent cannot wrap", 1, {{1, 5, 176, 48, 0, 0, 0.9f, 0, 1000.0f}}, {{0, 0, 319, 63}}},
    // A over B (IoU 0.6), B over C (IoU 0.55), A and C apart: a box goes whenever a
    // better one overlaps it, even one that is itself dropped.
    {"suppression chain of three",
     1,
     {{0, 1, 48, 16, 96, 32, 0.9f, 0},
      {0, 2, 72, 16, 96, 32, 0.8f, 0},
      {0, 3, 100, 16, 96, 32, 0.7f, 0}},
     {{0, 0, 96, 32}}},
    {"overlap below the threshold keeps both",
     1,
     {{0, 1, 48, 16, 64, 32, 0.9f, 0}, {0, 2, 72, 16, 64, 32, 0.8f, 0}},
     {{16, 0, 80, 32}, {40, 0, 104, 32}}},
    {"equal scores are both kept",
     1,
     {{0, 1, 48, 16, 96, 32, 0.8f, 0}, {0, 2, 72, 16, 96, 32, 0.8f, 0}},
     {{0, 0, 96, 32}, {24, 0, 120, 32}}},
    {"different classes are both kept",
     2,
     {{0, 1, 48, 16, 96, 32, 0.9f, 0}, {0, 2, 72, 16, 96, 32, 0.8f, 1}},
     {{0, 0, 96, 32}, {24, 0, 120, 32}}},
    {"same class of two is suppressed",
     2,
     {{0, 1, 48, 16, 96, 32, 0.9f, 1}, {0, 2, 72, 16, 96, 32, 0.8f, 1}},
     {{0, 0, 96, 32}}},
};

TEST(PersonDecode, Table) {
  for (const DecodeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    SoftmaxDetector d(10, 2, c.classes);
    for (const Place& p : c.places) d.place(p);
    std::vector<Box> expected = c.expected;
    std::sort(expected.begin(), expected.end());
    std::vector<BBox> boxes = d.decode(5);
    EXPECT_EQ(corners(boxes), expected);
    for (const BBox& b : boxes) EXPECT_GE(b.score, 0.4f);
  }
}

TEST(PersonDecode, ClassAndScoreOfTheBestClass) {
  SoftmaxDetector d(10, 2, 3);
  d.place({0, 1, 48, 16, 32, 32, 0.9f, 2});
  std::vector<BBox> boxes = d.decode(5);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].class_idx, 2);
  // softmax of logits 0, 0, 8 times the objectness
  float best = std::exp(8.0f) / (2 + std::exp(8.0f));
  EXPECT_NEAR(boxes[0].score, best * 0.9f, 1e-5);
}

TEST(PersonDecode, ClassScoreCanDropAPassingCell) {
  // Two classes with equal logits: class score 0.5, so objectness 0.7 scores 0.35.
  SoftmaxDetector d(10, 2, 2);
  d.place({0, 1, 48, 16, 32, 32, 0.7f, 0});
  d.outputs[0].channel(5)[1] = 0;
  d.outputs[0].channel(6)[1] = 0;
  EXPECT_TRUE(d.decode(5).empty());
  d.outputs[0].channel(4)[1] = logit(0.9f);
  ASSERT_EQ(d.decode(5).size(), 1u);
  EXPECT_EQ(d.decode(5)[0].class_idx, 0);  // the first of equal classes
}

TEST(PersonDecode, BestFiveOfEight) {
  SoftmaxDetector d(10, 2, 1);
  const float scores[8] = {0.55f, 0.95f, 0.45f, 0.85f, 0.65f, 0.9f, 0.5f, 0.75f};
  for (int i = 0; i < 8; ++i) d.place({0, i, i * 32.0f + 16, 16, 24, 24, scores[i], 0});
  std::vector<BBox> boxes = d.decode(5);
  ASSERT_EQ(boxes.size(), 5u);
  std::vector<int> columns;
  for (const BBox& b : boxes) columns.push_back((b.x1 + b.x2) / 2 / 32);
  std::sort(columns.begin(), columns.end());
  EXPECT_EQ(columns, (std::vector<int>{1, 3, 4, 5, 7}));
}

TEST(PersonDecode, SigmoidDetectorTakesAnchorsThroughTheMask) {
  // Two outputs: 10x2 cells with anchor 0 and 5x1 cells with anchor 2 (in input pixels).
  SoftmaxDetector d(10, 2, 2);
  const float anchors[6] = {32, 32, 48, 48, 128, 64};
  const int anchor_count[2] = {1, 1};
  const int anchor_index[2] = {0, 2};
  const int blobs[2] = {1, 2};
  d.model.type = PERSON_MODEL_SIGMOID;
  d.model.anchors = anchors;
  d.model.anchor_count = anchor_count;
  d.model.anchor_index = anchor_index;
  d.model.output_blobs = blobs;
  d.model.output_count = 2;
  ncnn::Mat coarse(5, 1, 7);
  for (float& v : coarse.data) v = 0;
  std::fill_n(coarse.channel(4), coarse.cstep, -20.0f);
  coarse.channel(4)[2] = logit(0.9f);  // cell 2 of 5: centre x 160, y 32
  coarse.channel(6)[2] = 8;            // class 1
  d.outputs.push_back(coarse);
  std::vector<BBox> boxes = d.decode(5);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(corners(boxes), (std::vector<Box>{{96, 0, 224, 63}}));
  EXPECT_EQ(boxes[0].class_idx, 1);
  EXPECT_NEAR(boxes[0].score, 0.9f / (1 + std::exp(-8.0f)), 1e-5);
}

}  // namespace
