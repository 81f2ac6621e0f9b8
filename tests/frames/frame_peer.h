#pragma once
// The independent frame packer/parser of tools/testcloud (frames.py), run as one
// separate process per batch of requests.
#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/hex.h"
#include "zubo_base/json_owned.h"

namespace frames_test {

using ::Json;

using zubo_test::to_hex;
std::vector<uint8_t> from_hex(const std::string& hex);

class FramePeer {
 public:
  // Queues a parse of frame; returns the index of its answer.
  size_t parse(const std::string& version, const std::string& key, const std::vector<uint8_t>& frame);
  // Queues a pack of json at time t.
  size_t pack(const std::string& version, const std::string& key, const std::string& json, int protocol,
              uint32_t seq, uint32_t t);
  // Runs the peer over every queued request; false when it did not answer each.
  bool run();
  // Answer i: {"ok": ..., parse members | "frame", "plain"}.
  const cJSON* answer(size_t i) const { return i < answers_.size() ? answers_[i].get() : nullptr; }

 private:
  size_t add(Json req);
  std::string requests_;
  size_t count_ = 0;
  std::vector<Json> answers_;
};

}  // namespace frames_test
