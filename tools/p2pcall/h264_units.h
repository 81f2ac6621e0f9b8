#pragma once
// Splits an Annex-B H.264 stream into access units: every non-picture NAL unit (SPS,
// PPS, SEI, delimiter) goes with the picture that follows it; one picture NAL unit per
// access unit, as x264 writes single-slice streams.
#include <cstdint>
#include <string>
#include <vector>

namespace h264_units {

struct Unit {
  std::string bytes;  // with start codes
  bool key = false;   // holds an IDR picture
};

// Offset of the next start code (00 00 01) at or after pos, or data.size().
inline size_t next_start(const std::string& data, size_t pos) {
  for (size_t i = pos; i + 2 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
  }
  return data.size();
}

inline std::vector<Unit> split(const std::string& data) {
  std::vector<Unit> out;
  Unit cur;
  size_t at = next_start(data, 0);
  while (at < data.size()) {
    const size_t body = at + 3;
    size_t end = next_start(data, body);
    // A four-byte start code's leading zero belongs to the next unit.
    size_t cut = end;
    if (cut < data.size() && cut > body && data[cut - 1] == 0) --cut;
    cur.bytes.append(data, at, cut - at);
    const int type = body < data.size() ? (static_cast<uint8_t>(data[body]) & 0x1F) : 0;
    if (type == 5) cur.key = true;
    if (type == 1 || type == 5) {
      out.push_back(cur);
      cur = Unit{};
    }
    at = end;
  }
  return out;
}

}  // namespace h264_units
