// Utilities of the P2P library.
#include "p2p/src/zubo_misc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "p2p/src/zubo_log.h"
#include "zubo_adapter/uni_thread.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_misc"

namespace {

// Added to every timestamp from zubo_p2p_misc_get_time_ms.
std::atomic<uint64_t> g_clock_offset_ms{0};

struct Ipv6ScopeRow {
  uint8_t prefix[16];
  int bits;
  int scope;
};

// Rows are tried in order and the first whose leading bits match gives the scope; an address
// matching no row is global.
constexpr Ipv6ScopeRow kIpv6Scopes[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, ZUBO_P2P_ADDR_LOOPBACK},
    {{0xfe, 0x80}, 10, ZUBO_P2P_ADDR_LINK_LOCAL},
    {{}, 128, ZUBO_P2P_ADDR_UNSPECIFIED},
};

// Compares only the first row.bits bits, masking a partial last byte. Example for the 10-bit fe80
// row: byte 0 is compared whole and byte 1 under mask 0xc0, so fe bf... matches (bf & c0 = 80)
// while fe c0... does not.
bool prefix_matches(const uint8_t* addr, const Ipv6ScopeRow& row) {
  for (int i = 0; i < 16; ++i) {
    const int bits = row.bits - i * 8;
    if (bits <= 0) break;
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((addr[i] & mask) != row.prefix[i]) return false;
  }
  return true;
}

// Copies at most 63 characters of a counted text into a zero-terminated buffer.
bool literal_text(const zubo_p2p_str_t* text, char (&out)[64]) {
  if (text == nullptr || text->str == nullptr || text->len <= 0) return false;
  // A text longer than 63 characters is tested on its first 63 only.
  const size_t n = text->len < 63 ? static_cast<size_t>(text->len) : 63;
  memcpy(out, text->str, n);
  out[n] = '\0';
  return true;
}

// Fills n characters drawn uniformly from the alphabet.
int random_text(char* buf, int size, const char* alphabet, int range) {
  if (buf == nullptr || size <= 0) return -1;
  // The loop never writes the last byte, so a successful result is zero-terminated and holds size
  // - 1 characters; on failure the whole buffer is zeroed.
  memset(buf, 0, static_cast<size_t>(size));
  auto* out = reinterpret_cast<uint8_t*>(buf);
  if (uni_system_get_random_bytes(out, size - 1, range) != UNI_OK) {
    memset(buf, 0, static_cast<size_t>(size));
    return -1;
  }
  for (int i = 0; i < size - 1; ++i) buf[i] = alphabet[out[i]];
  return 0;
}

}  // namespace

uint64_t zubo_p2p_misc_get_time_ms() {
  return uv_hrtime() / 1000000 + g_clock_offset_ms.load(std::memory_order_relaxed);
}

int zubo_p2p_misc_time_expired(uint64_t start_ms, uint64_t duration_ms) {
  // Unsigned subtraction. Example: with start 1000 and duration 500, this reports expired from
  // 1500 ms onward.
  return zubo_p2p_misc_get_time_ms() - start_ms >= duration_ms ? 1 : 0;
}

void zubo_p2p_misc_set_clock_offset_ms(uint64_t offset_ms) {
  g_clock_offset_ms.store(offset_ms, std::memory_order_relaxed);
}

void zubo_p2p_misc_log_time(char* out, size_t size) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const time_t secs = ts.tv_sec;
  tm local{};
  localtime_r(&secs, &local);
  char hms[16];
  strftime(hms, sizeof(hms), "%H:%M:%S", &local);
  snprintf(out, size, "%s.%09lu ", hms, static_cast<unsigned long>(ts.tv_nsec));
}

int zubo_p2p_misc_addr_scope(const struct sockaddr* addr) {
  if (addr == nullptr) return ZUBO_P2P_ADDR_GLOBAL;
  // Any family other than AF_INET is read as a sockaddr_in6.
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    if (b[0] == 127) return ZUBO_P2P_ADDR_LOOPBACK;
    if (b[0] == 0) return ZUBO_P2P_ADDR_UNSPECIFIED;
    if (b[0] == 169 && b[1] == 254) return ZUBO_P2P_ADDR_LINK_LOCAL;
    return ZUBO_P2P_ADDR_GLOBAL;
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
  const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
  for (const Ipv6ScopeRow& row : kIpv6Scopes) {
    if (prefix_matches(b, row)) return row.scope;
  }
  return ZUBO_P2P_ADDR_GLOBAL;
}

int zubo_p2p_misc_check_ip_stack(int* has_ipv4, int* has_ipv6) {
  P2P_LOG_DEBUG("try check system support of ipv4/ipv6\n");
  int v4 = 0;
  int v6 = 0;
  uv_interface_address_t* list = nullptr;
  int count = 0;
  if (uv_interface_addresses(&list, &count) == 0) {
    for (int i = 0; i < count; ++i) {
      const auto* sa = reinterpret_cast<const sockaddr*>(&list[i].address);
      // Only global-scope addresses count, so a host with only loopback and link-local IPv6
      // reports no IPv6. If listing the interfaces fails, both flags are 0 and the call still
      // returns 0.
      if (zubo_p2p_misc_addr_scope(sa) != ZUBO_P2P_ADDR_GLOBAL) continue;
      if (sa->sa_family == AF_INET) v4 = 1;
      if (sa->sa_family == AF_INET6) v6 = 1;
    }
    uv_free_interface_addresses(list, count);
  }
  if (has_ipv4 != nullptr) *has_ipv4 = v4;
  if (has_ipv6 != nullptr) *has_ipv6 = v6;
  P2P_LOG_INFO("system has ipv4(%s), has ipv6(%s)\n", v4 ? "yes" : "no", v6 ? "yes" : "no");
  return 0;
}

int zubo_p2p_misc_is_ipv4(const zubo_p2p_str_t* text) {
  char buf[64];
  in_addr a{};
  return literal_text(text, buf) && inet_pton(AF_INET, buf, &a) == 1 ? 1 : 0;
}

int zubo_p2p_misc_is_ipv6(const zubo_p2p_str_t* text) {
  char buf[64];
  in6_addr a{};
  return literal_text(text, buf) && inet_pton(AF_INET6, buf, &a) == 1 ? 1 : 0;
}

int zubo_p2p_misc_is_ip(const zubo_p2p_str_t* text) {
  return zubo_p2p_misc_is_ipv4(text) || zubo_p2p_misc_is_ipv6(text) ? 1 : 0;
}

int zubo_p2p_misc_set_block_mode(int fd, int blocking) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) {
    P2P_LOG_ERROR("get nonblock failed\n");
    return -1;
  }
  // A nonzero blocking clears O_NONBLOCK and zero sets it; all other status flags are kept.
  const int wanted = blocking != 0 ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  if (fcntl(fd, F_SETFL, wanted) < 0) {
    P2P_LOG_ERROR("set nonblock failed\n");
    return -1;
  }
  return 0;
}

// The handle must have come from malloc, and libuv needs its memory until the handle's close
// callback has run.
void zubo_p2p_misc_release_uv_handle(uv_handle_t* handle) { free(handle); }

int zubo_p2p_misc_random_string(char* buf, int size) {
  static constexpr char kAlphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  return random_text(buf, size, kAlphabet, 62);
}

int zubo_p2p_misc_random_digits(char* buf, int size) {
  return random_text(buf, size, "0123456789", 10);
}

int zubo_p2p_misc_random_bytes(uint8_t* buf, int count) {
  // A count of 0 is accepted and asks for no bytes.
  if (buf == nullptr || count < 0) return -1;
  return uni_system_get_random_bytes(buf, count, 256) == UNI_OK ? 0 : -1;
}

char zubo_p2p_misc_hex_digit(int value) {
  // Values outside 0..15 give '0' instead of failing.
  return value >= 0 && value < 16 ? "0123456789abcdef"[value] : '0';
}

int zubo_p2p_misc_bytes_to_hex(char* out, size_t out_size, const uint8_t* bytes, size_t count,
                               char separator) {
  if (out == nullptr) return -1;
  size_t at = 0;
  auto put = [&](char c) {
    // Example: two bytes with ':' need "ab:cd" plus the zero, so out_size must be at least 6; with
    // 5 the last digit is refused and -1 is returned.
    if (at + 1 >= out_size) return false;  // keep room for the final zero
    out[at++] = c;
    return true;
  };
  for (size_t i = 0; i < count; ++i) {
    if (i > 0 && separator != 0 && !put(separator)) return -1;
    if (!put(zubo_p2p_misc_hex_digit(bytes[i] >> 4)) || !put(zubo_p2p_misc_hex_digit(bytes[i] & 15))) {
      return -1;
    }
  }
  // With count 0 the loop writes nothing, so this is the only check that stops a write into a
  // zero-sized buffer.
  if (out_size == 0) return -1;
  out[at] = '\0';
  return 0;
}

int zubo_p2p_misc_hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Non-hex characters also give 0, so a 0 result does not show that the input was '0'.
  return 0;
}

int zubo_p2p_misc_to_lower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// Folds only ASCII A to Z. Stops at the first difference or at a zero that both strings share, and
// returns the difference of the folded characters.
int zubo_p2p_misc_strncasecmp(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const int ca = zubo_p2p_misc_to_lower(static_cast<unsigned char>(a[i]));
    const int cb = zubo_p2p_misc_to_lower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca - cb;
    if (ca == 0) break;
  }
  return 0;
}

// Each byte adds three characters. With an empty prefix at most 340 bytes fit; a longer run
// returns -1 without logging anything.
int zubo_p2p_misc_log_hex(const char* prefix, const uint8_t* bytes, size_t count) {
  char line[1024];
  int at = snprintf(line, sizeof(line), "%s", prefix != nullptr ? prefix : "");
  if (at < 0 || static_cast<size_t>(at) >= sizeof(line)) return -1;
  for (size_t i = 0; i < count; ++i) {
    const int n = snprintf(line + at, sizeof(line) - static_cast<size_t>(at), " %02hhx", bytes[i]);
    if (n < 0 || static_cast<size_t>(at + n) >= sizeof(line)) return -1;
    at += n;
  }
  if (static_cast<size_t>(at) + 1 >= sizeof(line)) return -1;
  P2P_LOG_TRACE("%s\n", line);
  return 0;
}

zubo_p2p_str_t zubo_p2p_str_dup(const char* src, int length) {
  // Missing or empty input gives {nullptr, 0}, which str_free accepts.
  if (src == nullptr || length <= 0) return {nullptr, 0};
  auto* copy = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
  if (copy == nullptr) return {nullptr, 0};
  memcpy(copy, src, static_cast<size_t>(length));
  copy[length] = '\0';
  return {copy, length};
}

void zubo_p2p_str_free(zubo_p2p_str_t* s) {
  if (s == nullptr) return;
  // Frees only nonzero lengths, matching str_dup, which never allocates for length 0.
  if (s->len != 0) free(s->str);
  s->str = nullptr;
  s->len = 0;
}

int zubo_p2p_str_cmp(const zubo_p2p_str_t* a, const zubo_p2p_str_t* b) {
  // Length decides first: "b" sorts before "aa" because 1 - 2 is negative. Only strings of equal
  // length have their bytes compared.
  if (a->len != b->len) return a->len - b->len;
  if (a->len == 0) return 0;
  return memcmp(a->str, b->str, static_cast<size_t>(a->len));
}
