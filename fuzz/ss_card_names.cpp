// Names and record headers read from an SD card recorded by the stream storage:
// what parses must print back to the same name, and a record header must encode
// back to the same 24 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "zubo_ipc_sdk/stream_storage/ss_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  uint32_t start = 0, duration = 0;
  if (ss_parse_event_name(name.c_str(), &start, &duration)) {
    char again[SS_EVENT_NAME_BUF];
    fuzz::check(ss_event_name(again, start, duration) && name == again, "event name does not print back");
  }
  uint32_t number = 0;
  if (ss_parse_slice_name(name.c_str(), &number)) {
    char path[SS_PATH_MAX];
    fuzz::check(ss_slice_path(path, sizeof path, "d", number) && std::string("d/") + name == path,
                "slice name does not print back");
  }
  uint32_t value = 0;
  if (ss_parse_number(name.c_str(), &value)) {
    fuzz::check(!name.empty() && name.size() <= 10 && std::strtoull(name.c_str(), nullptr, 10) == value,
                "number differs from its digits");
  }
  if (size >= SS_RECORD_HEADER_SIZE) {
    const media_frame_header_t h = ss_record_decode(data);
    uint8_t back[SS_RECORD_HEADER_SIZE];
    ss_record_encode(h, back);
    fuzz::check(std::memcmp(back, data, SS_RECORD_HEADER_SIZE) == 0, "record header does not encode back");
  }
  return 0;
}
