// Circular byte buffer.
#include "p2p/src/zubo_misc_circle.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "p2p/src/zubo_log.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_misc"

// Storage of capacity bytes with read and write offsets that wrap; used stays between 0 and
// capacity, and after each pop piece (read + used) % capacity equals write.
struct circle_buffer_t {
  uint8_t* storage = nullptr;
  int capacity = 0;
  int used = 0;
  int read = 0;
  int write = 0;
  int closed = 0;
  // Running byte totals held in 64 bits, so they can grow past the int range of the offsets.
  uint64_t pushed = 0;
  uint64_t popped = 0;
  std::mutex mutex;
};

namespace {

// Writes each output only when its pointer is given, so callers may ask for a region's address,
// its length or neither.
void set_out(uint8_t** p, int* n, uint8_t* at, int len) {
  if (p != nullptr) *p = at;
  if (n != nullptr) *n = len;
}

}  // namespace

circle_buffer_t* circle_buffer_create(int capacity) {
  if (capacity <= 0) return nullptr;
  auto* cb = new (std::nothrow) circle_buffer_t;
  if (cb == nullptr) return nullptr;
  cb->storage = new (std::nothrow) uint8_t[static_cast<size_t>(capacity)];
  if (cb->storage == nullptr) {
    delete cb;
    return nullptr;
  }
  cb->capacity = capacity;
  return cb;
}

// Frees without taking the mutex, so no other thread may still be using cb.
void circle_buffer_destroy(circle_buffer_t* cb) {
  if (cb == nullptr) return;
  delete[] cb->storage;
  delete cb;
}

// Closing only makes push and pop return -1; read_regions, size and space still report the bytes
// left.
void circle_buffer_close(circle_buffer_t* cb) {
  std::lock_guard lock(cb->mutex);
  cb->closed = 1;
}

int circle_buffer_is_closed(circle_buffer_t* cb) {
  std::lock_guard lock(cb->mutex);
  return cb->closed ? -1 : 0;
}

void circle_buffer_read_regions(circle_buffer_t* cb, uint8_t** first, int* first_len, uint8_t** second,
                                int* second_len) {
  std::lock_guard lock(cb->mutex);
  // Readable bytes run from read to the storage end, then wrap: with capacity 8, read 6 and used
  // 5, the first region is 2 bytes at 6 and the second 3 bytes at 0; without a wrap the second has
  // length 0.
  const int n1 = std::min(cb->capacity - cb->read, cb->used);
  set_out(first, first_len, cb->storage + cb->read, n1);
  set_out(second, second_len, cb->storage, cb->used - n1);
}

int circle_buffer_size(circle_buffer_t* cb) {
  std::lock_guard lock(cb->mutex);
  return cb->used;
}

int circle_buffer_space(circle_buffer_t* cb) {
  std::lock_guard lock(cb->mutex);
  return cb->capacity - cb->used;
}

int circle_buffer_push_back(circle_buffer_t* cb, const void* data, int length, uint8_t** first,
                            int* first_len, uint8_t** second, int* second_len) {
  std::lock_guard lock(cb->mutex);
  if (cb->closed) return -1;
  // Reset first so a push that does not wrap reports an empty second region.
  set_out(first, first_len, nullptr, 0);
  set_out(second, second_len, nullptr, 0);
  if (data == nullptr || length <= 0) return 0;
  const auto* src = static_cast<const uint8_t*>(data);
  // Only what fits is taken, and a full buffer gives 0 like no data: capacity 8, write 6, used 2
  // and length 5 give n 5 and n1 2, so 2 bytes land at 6, 3 at 0, write becomes 3 and used 7.
  const int n = std::min(length, cb->capacity - cb->used);
  const int n1 = std::min(n, cb->capacity - cb->write);
  memcpy(cb->storage + cb->write, src, static_cast<size_t>(n1));
  set_out(first, first_len, cb->storage + cb->write, n1);
  if (n > n1) {
    memcpy(cb->storage, src + n1, static_cast<size_t>(n - n1));
    set_out(second, second_len, cb->storage, n - n1);
  }
  cb->write = (cb->write + n) % cb->capacity;
  cb->used += n;
  cb->pushed += static_cast<uint64_t>(n);
  return n;
}

int circle_buffer_pop_front(circle_buffer_t* cb, void* dest, int length) {
  std::lock_guard lock(cb->mutex);
  if (cb->closed) return -1;
  if (length <= 0) return 0;
  auto* out = static_cast<uint8_t*>(dest);
  // A null dest just discards the bytes; the loop runs at most twice, up to the storage end and
  // then from its start.
  int left = std::min(length, cb->used);
  const int total = left;
  while (left > 0) {
    const int piece = std::min(left, cb->capacity - cb->read);
    if (out != nullptr) {
      memcpy(out, cb->storage + cb->read, static_cast<size_t>(piece));
      out += piece;
    }
    cb->read = (cb->read + piece) % cb->capacity;
    cb->used -= piece;
    left -= piece;
    // Checks after each piece that the read offset, used count and write offset still agree.
    ZUBO_P2P_ASSERT((cb->read + cb->used) % cb->capacity == cb->write);
  }
  cb->popped += static_cast<uint64_t>(total);
  return total;
}

uint64_t circle_buffer_pushed_total(circle_buffer_t* cb) {
  std::lock_guard lock(cb->mutex);
  return cb->pushed;
}

uint64_t circle_buffer_popped_total(circle_buffer_t* cb) {
  std::lock_guard lock(cb->mutex);
  return cb->popped;
}
