/*
 * Reads a recorded card straight from the file system. read_card walks root, then year, month, day
 * and event directories in name order, takes the start and duration from each event name, reads
 * the event's ".info" text and parses every slice file into records. A record is a 24-byte
 * little-endian header followed by its data. Events come out ordered by start, and their slices
 * come out in file-name order.
 */
#include "tests/stream_storage/card_reader.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace ss_test {
namespace {

// Builds the value from the last byte down, so the first byte ends up least significant: bytes 01
// 02 with n=2 give 0x0201.
uint64_t le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The header holds type (4 bytes), size (4), timestamp (8) and pts (8), and size data bytes follow
// it. A missing file reads as empty: no records, and not torn.
Slice read_slice(const fs::path& path, uint32_t number) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  Slice s{number, {}, false};
  size_t at = 0;
  while (at + 24 <= bytes.size()) {
    Record r{static_cast<uint32_t>(le(&bytes[at], 4)), static_cast<uint32_t>(le(&bytes[at + 4], 4)),
             le(&bytes[at + 8], 8), le(&bytes[at + 16], 8), {}};
    // A record whose data would run past the end ends the parse. Its header and everything after
    // it count as torn.
    if (at + 24 + r.size > bytes.size()) break;
    r.data.assign(bytes.begin() + static_cast<long>(at + 24), bytes.begin() + static_cast<long>(at + 24 + r.size));
    at += 24 + r.size;
    s.records.push_back(std::move(r));
  }
  // A 30-byte file whose first header gives size 10 fails 24+10 <= 30, so it yields no records and
  // is torn.
  s.torn = at != bytes.size();
  return s;
}

std::vector<fs::path> sorted(const fs::path& dir) {
  std::vector<fs::path> out;
  // A missing level yields nothing and is skipped silently. Path sorting is lexicographic, so it
  // matches numeric order only for names padded to equal width.
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::vector<Record> Event::records() const {
  std::vector<Record> out;
  for (const Slice& s : slices) out.insert(out.end(), s.records.begin(), s.records.end());
  return out;
}

std::vector<Event> read_card(const std::string& root) {
  std::vector<Event> events;
  for (const fs::path& y : sorted(root))
    for (const fs::path& m : sorted(y))
      for (const fs::path& d : sorted(m))
        for (const fs::path& e : sorted(d)) {
          Event ev;
          ev.day = y.filename().string() + "/" + m.filename().string() + "/" + d.filename().string();
          ev.name = e.filename().string();
          ev.path = e.string();
          // "0000000100_0030" gives start 100 and duration 30. Any other name leaves both at 0.
          if (ev.name.size() == 15 && ev.name[10] == '_') {
            ev.start = static_cast<uint32_t>(std::stoul(ev.name.substr(0, 10)));
            ev.duration = static_cast<uint32_t>(std::stoul(ev.name.substr(11)));
          }
          ev.info = read_text((e / ".info").string());
          for (const fs::path& f : sorted(e)) {
            const std::string n = f.filename().string();
            // Only ten-character "NNNN.media" names are read, numbered by their first four
            // characters. ".info" and any other files are skipped.
            if (n.size() == 10 && n.substr(4) == ".media")
              ev.slices.push_back(read_slice(f, static_cast<uint32_t>(std::stoul(n.substr(0, 4)))));
          }
          events.push_back(std::move(ev));
        }
  // std::sort is not stable, so events with equal start (for example several with unparsed names)
  // may come out in any order.
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.start < b.start; });
  return events;
}

}  // namespace ss_test
