#pragma once
// Reads a recorded card back, independently of the storage's own code: events
// below root/YYYY/MM/DD, their ".info" text and the frame records of every slice.
#include <cstdint>
#include <string>
#include <vector>

namespace ss_test {

struct Record {
  uint32_t type;
  uint32_t size;
  uint64_t timestamp;
  uint64_t pts;
  std::vector<uint8_t> data;
};

struct Slice {
  uint32_t number;
  std::vector<Record> records;
  bool torn = false;  // bytes after the last whole record
};

struct Event {
  std::string day;   // "YYYY/MM/DD"
  std::string name;  // "SSSSSSSSSS_DDDD"
  std::string path;
  uint32_t start = 0;
  uint32_t duration = 0;
  std::string info;
  std::vector<Slice> slices;  // by number
  std::vector<Record> records() const;
};

// Every event below root, by start.
std::vector<Event> read_card(const std::string& root);

// The text of a file ("" when missing).
std::string read_text(const std::string& path);

}  // namespace ss_test
