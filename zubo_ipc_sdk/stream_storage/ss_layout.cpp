/*
 * Builds the stream storage's card names and paths, parses names read back from the card, and
 * converts frame record headers to and from 24 little-endian bytes. Each builder formats into the
 * caller's buffer and returns false when the output is cut short. Each parser accepts only the
 * exact digit shapes the builders write, so the deletion walk and playback can reject other names.
 */
#include "zubo_ipc_sdk/stream_storage/ss_layout.h"

#include <cstdarg>
#include <cstring>

namespace {

bool format(char* out, size_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
bool format(char* out, size_t cap, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(out, cap, fmt, ap);
  va_end(ap);
  // n is the length without the terminator, so n equal to cap means the text was cut.
  return n >= 0 && static_cast<size_t>(n) < cap;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// value of n leading digits (n <= 10), false when one is not a digit or it overflows.
bool digits(const char* s, size_t n, uint32_t* value) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!is_digit(s[i])) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  if (v > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

void put32(uint8_t* p, uint32_t v) {
  // Least significant byte first: 0x11223344 becomes 44 33 22 11, whatever the host's byte order.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

bool ss_record_root(char* out, size_t cap, const char* base) {
  const size_t len = strlen(base);
  return format(out, cap, len > 0 && base[len - 1] == '/' ? "%sDCIM" : "%s/DCIM", base);
}

bool ss_day_path(char* out, size_t cap, const char* root, int year, int month, int day) {
  return format(out, cap, "%s/%04d/%02d/%02d", root, year, month, day);
}

bool ss_month_path(char* out, size_t cap, const char* root, int year, int month) {
  return format(out, cap, "%s/%04d/%02d", root, year, month);
}

bool ss_event_name(char* out, uint32_t start, uint32_t duration) {
  if (duration > SS_EVENT_DURATION_MAX) return false;
  // Any 32-bit start fits ten digits and the checked duration four, so 15 characters and the
  // terminator fill the 16-byte buffer; 123 and 42 give 0000000123_0042.
  return format(out, SS_EVENT_NAME_BUF, "%010u_%04u", start, duration);
}

bool ss_slice_path(char* out, size_t cap, const char* eventDir, uint32_t number) {
  if (number > SS_EVENT_DURATION_MAX) return false;
  return format(out, cap, "%s/%04u.media", eventDir, number);
}

bool ss_parse_number(const char* name, uint32_t* value) {
  const size_t len = strnlen(name, 11);
  return len >= 1 && len <= 10 && digits(name, len, value);
}

bool ss_parse_event_name(const char* name, uint32_t* start, uint32_t* duration) {
  // name[10] is read only once the length is known to be 15.
  if (strnlen(name, SS_EVENT_NAME_LEN + 1) != SS_EVENT_NAME_LEN || name[10] != '_') return false;
  return digits(name, 10, start) && digits(name + 11, 4, duration);
}

bool ss_parse_slice_name(const char* name, uint32_t* number) {
  if (strnlen(name, SS_SLICE_NAME_LEN + 1) != SS_SLICE_NAME_LEN || strcmp(name + 4, ".media") != 0) return false;
  return digits(name, 4, number);
}

void ss_record_encode(const media_frame_header_t& header, uint8_t out[SS_RECORD_HEADER_SIZE]) {
  put32(out, header.type);
  put32(out + 4, header.size);
  put64(out + 8, header.timestamp);
  put64(out + 16, header.pts);
}

media_frame_header_t ss_record_decode(const uint8_t in[SS_RECORD_HEADER_SIZE]) {
  return {get32(in), get32(in + 4), get64(in + 8), get64(in + 16)};
}

bool ss_record_read_header(FILE* file, media_frame_header_t* header) {
  uint8_t raw[SS_RECORD_HEADER_SIZE];
  if (fread(raw, 1, sizeof raw, file) != sizeof raw) return false;
  *header = ss_record_decode(raw);
  return true;
}
