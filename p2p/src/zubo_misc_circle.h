#pragma once
// Circular byte buffer guarded by its own mutex.
#include <cstdint>

struct circle_buffer_t;

// Buffer of capacity bytes; none when capacity is not positive or memory is short.
circle_buffer_t* circle_buffer_create(int capacity);
void circle_buffer_destroy(circle_buffer_t* cb);
void circle_buffer_close(circle_buffer_t* cb);
// -1 when closed, else 0.
int circle_buffer_is_closed(circle_buffer_t* cb);
// The readable bytes as up to two regions (the second at the storage start).
void circle_buffer_read_regions(circle_buffer_t* cb, uint8_t** first, int* first_len, uint8_t** second,
                                int* second_len);
int circle_buffer_size(circle_buffer_t* cb);
int circle_buffer_space(circle_buffer_t* cb);
// Copies as much as fits; each non-null output gets where a piece went. -1 closed,
// 0 for no data, else the bytes written.
int circle_buffer_push_back(circle_buffer_t* cb, const void* data, int length, uint8_t** first,
                            int* first_len, uint8_t** second, int* second_len);
// Removes up to length bytes, copied to dest unless it is none; -1 closed, else the
// bytes removed.
int circle_buffer_pop_front(circle_buffer_t* cb, void* dest, int length);
uint64_t circle_buffer_pushed_total(circle_buffer_t* cb);
uint64_t circle_buffer_popped_total(circle_buffer_t* cb);
