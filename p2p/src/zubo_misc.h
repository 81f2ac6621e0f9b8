#pragma once
// Utilities of the P2P library: monotonic clock, address checks, random text and
// bytes, hex and case helpers, counted strings and small libuv glue.
#include <uv.h>

#include <cstddef>
#include <cstdint>

// ---- Clock ----
// Monotonic milliseconds (libuv's high-resolution clock), the base of every timeout.
uint64_t zubo_p2p_misc_get_time_ms();
// 1 when now - start (unsigned) is at least duration_ms, else 0.
int zubo_p2p_misc_time_expired(uint64_t start_ms, uint64_t duration_ms);
// Test seam: shifts the clock forward so that long ages can be reached.
void zubo_p2p_misc_set_clock_offset_ms(uint64_t offset_ms);
// Stamp of log records: the monotonic seconds as local "%H:%M:%S", a dot, nine
// digits of nanoseconds and a blank.
void zubo_p2p_misc_log_time(char* out, size_t size);

// ---- Addresses ----
enum {
  ZUBO_P2P_ADDR_LOOPBACK = 1,
  ZUBO_P2P_ADDR_LINK_LOCAL = 2,
  ZUBO_P2P_ADDR_UNSPECIFIED = 3,
  ZUBO_P2P_ADDR_GLOBAL = 4,
};
// Scope class of an IPv4 or IPv6 socket address (the values above).
int zubo_p2p_misc_addr_scope(const struct sockaddr* addr);
// Sets whether the host has an IPv4 / IPv6 address of global scope; 0.
int zubo_p2p_misc_check_ip_stack(int* has_ipv4, int* has_ipv6);

// Counted string: a zero-terminated heap copy (or none) and its length.
struct zubo_p2p_str_t {
  char* str;
  int len;
};

// 1 when the text (at most 63 characters taken) is an IPv4 / IPv6 / either literal.
int zubo_p2p_misc_is_ipv4(const zubo_p2p_str_t* text);
int zubo_p2p_misc_is_ipv6(const zubo_p2p_str_t* text);
int zubo_p2p_misc_is_ip(const zubo_p2p_str_t* text);

// ---- Descriptors and libuv glue ----
// blocking 0 sets O_NONBLOCK, otherwise clears it; 0, or -1 on failure.
int zubo_p2p_misc_set_block_mode(int fd, int blocking);
// Close callback that frees a handle the library allocated.
void zubo_p2p_misc_release_uv_handle(uv_handle_t* handle);

// ---- Random values (from the system's secure source, uniform) ----
// size - 1 characters of 0-9, A-Z, a-z and a zero byte; 0, or -1 when the source fails.
int zubo_p2p_misc_random_string(char* buf, int size);
// size - 1 decimal digits and a zero byte; 0 or -1.
int zubo_p2p_misc_random_digits(char* buf, int size);
// count bytes of 0..255; 0 or -1.
int zubo_p2p_misc_random_bytes(uint8_t* buf, int count);

// ---- Hex and text ----
// Lower-case hex digit of 0..15; '0' for any other value.
char zubo_p2p_misc_hex_digit(int value);
// Two lower-case digits per byte, the separator (0 for none) between bytes, a zero
// byte; -1 when the output cannot hold it all, else 0.
int zubo_p2p_misc_bytes_to_hex(char* out, size_t out_size, const uint8_t* bytes, size_t count,
                               char separator);
// Value of a hex digit (either case); 0 for anything else.
int zubo_p2p_misc_hex_value(int c);
int zubo_p2p_misc_to_lower(int c);
// ASCII case-insensitive comparison of at most n characters.
int zubo_p2p_misc_strncasecmp(const char* a, const char* b, size_t n);
// Logs the prefix and " %02x" per byte at TRACE; -1 when the 1024-byte line overflows.
int zubo_p2p_misc_log_hex(const char* prefix, const uint8_t* bytes, size_t count);

// ---- Counted strings ----
// Heap copy of length bytes plus a zero byte; {none, 0} for length 0 or no memory.
zubo_p2p_str_t zubo_p2p_str_dup(const char* src, int length);
// Frees the copy and empties the record.
void zubo_p2p_str_free(zubo_p2p_str_t* s);
// Length difference when the lengths differ, else the byte comparison.
int zubo_p2p_str_cmp(const zubo_p2p_str_t* a, const zubo_p2p_str_t* b);
