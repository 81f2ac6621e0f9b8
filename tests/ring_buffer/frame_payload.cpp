/*
 * Builds and checks test frames whose first 12 bytes hold a number, the frame length and a
 * checksum word, followed by a pseudo-random body seeded by the number. The checksum word is a
 * hash of the body xored with mix(number). Because of that xor, renumber_payload can change the
 * number by swapping one mix value for another, without rehashing the body. payload_counter
 * accepts bytes only when the stored length equals the given size and the checksum word matches
 * the body and the number.
 */
#include "tests/ring_buffer/frame_payload.h"

#include <cstring>

namespace {

// Header: counter, size, checksum of the pattern bound to the counter.
constexpr uint32_t kHeader = 12;

uint32_t fnv1a(const uint8_t* data, uint32_t size) {
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  return h;
}

uint32_t mix(uint32_t counter) { return (counter + 1) * 0x9E3779B1u; }

uint32_t word(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

void put_word(uint8_t* p, uint32_t v) { memcpy(p, &v, sizeof v); }

}  // namespace

std::vector<uint8_t> make_payload(uint32_t counter, uint32_t size) {
  std::vector<uint8_t> frame(size);
  uint32_t x = counter * 2654435761u + 1;
  for (uint32_t i = kHeader; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    frame[i] = static_cast<uint8_t>(x);
  }
  put_word(frame.data(), counter);
  put_word(frame.data() + 4, size);
  put_word(frame.data() + 8, fnv1a(frame.data() + kHeader, size - kHeader) ^ mix(counter));
  return frame;
}

void renumber_payload(std::vector<uint8_t>& frame, uint32_t counter) {
  // Xoring the stored counter's mix out of the checksum word leaves the bare body hash. For
  // example, h ^ mix(3) becomes h, and then h ^ mix(7) for counter 7.
  uint32_t pattern = word(frame.data() + 8) ^ mix(word(frame.data()));
  put_word(frame.data(), counter);
  put_word(frame.data() + 8, pattern ^ mix(counter));
}

int64_t payload_counter(const uint8_t* data, uint32_t size) {
  // The length field must equal the size handed in, so a buffer cut short or run long is rejected
  // before any hashing.
  if (size < kHeader || word(data + 4) != size) return -1;
  uint32_t counter = word(data);
  if (word(data + 8) != (fnv1a(data + kHeader, size - kHeader) ^ mix(counter))) return -1;
  return counter;
}
