#pragma once
// Test frames that carry their own number, length and checksum, so a reader can
// tell after use whether the bytes it used were one whole frame.
#include <cstdint>
#include <vector>

// A frame of `size` bytes (at least 12) numbered `counter`, with a pattern drawn from it.
std::vector<uint8_t> make_payload(uint32_t counter, uint32_t size);

// Gives the frame another number without touching its pattern (constant time).
void renumber_payload(std::vector<uint8_t>& frame, uint32_t counter);

// The frame's number when the bytes are one whole frame, -1 when torn.
int64_t payload_counter(const uint8_t* data, uint32_t size);
