/*
 * Tests the shared helpers of zubo_misc.h, one area per test: address scope and IP-literal checks,
 * hex formatting and parsing, case-folding compares, hex logging, the millisecond clock, random
 * bytes and text, counted strings, IP-stack detection, socket blocking mode and a libuv close
 * callback. Most tests check results against fixed tables, or against what the system itself
 * reports through getifaddrs and fcntl. The logging test sends the log to a temporary file and the
 * clock test shifts the clock by an offset. These setters take no handle, so the file is detached
 * and the offset reset before each of those tests ends.
 */
#include "p2p/src/zubo_misc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "p2p/src/zubo_log.h"

namespace {

// Parses a numeric IPv4 or IPv6 literal into zeroed storage, setting only the family and the
// address. IPv4 is tried first, so a dotted quad is never read as IPv6. Text that is neither
// records a non-fatal failure and returns storage with family 0.
sockaddr_storage parse_addr(const std::string& text) {
  sockaddr_storage ss{};
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, text.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
  } else {
    ADD_FAILURE() << "bad test address " << text;
  }
  return ss;
}

TEST(P2pMisc, AddressScopeTable) {
  const std::pair<const char*, int> cases[] = {
      {"10.0.0.1", 4},      {"192.168.1.7", 4},   {"127.0.0.1", 1},   {"127.255.1.2", 1},
      {"0.0.0.0", 3},       {"0.1.2.3", 3},       {"169.254.1.1", 2}, {"169.253.1.1", 4},
      {"169.255.0.1", 4},   {"2001:db8::1", 4},   {"::1", 1},         {"::", 3},
      {"::2", 4},           {"fe80::1", 2},       {"febf:ffff::1", 2}, {"fec0::1", 4},
      {"ff02::1", 4},       {"::ffff:127.0.0.1", 4},
  };
  for (const auto& [text, scope] : cases) {
    const sockaddr_storage ss = parse_addr(text);
    EXPECT_EQ(zubo_p2p_misc_addr_scope(reinterpret_cast<const sockaddr*>(&ss)), scope) << text;
  }
}

// The literal checks read a counted string with no terminator. The rows show that only the counted
// prefix is read. Also rejected are an octet of 256, a three-part form, a zone suffix, host names,
// empty text and any surrounding space.
TEST(P2pMisc, IpLiteralTable) {
  struct Case {
    std::string text;
    int len;  // counted length; -1 for the whole text
    // Expected results of is_ipv4 and is_ipv6, each 0 or 1.
    int v4, v6;
  };
  const Case cases[] = {
      {"192.168.0.1", -1, 1, 0},
      {"192.168.0.1xyz", 11, 1, 0},  // only the counted part is read
      {"192.168.0.256", -1, 0, 0},
      {"1.2.3", -1, 0, 0},
      {"::1", -1, 0, 1},
      {"2001:db8::8a2e:370:7334", -1, 0, 1},
      {"fe80::1%eth0", -1, 0, 0},
      {"example.com", -1, 0, 0},
      {"", -1, 0, 0},
      {" 1.2.3.4", -1, 0, 0},
      {"1.2.3.4" + std::string(60, ' '), -1, 0, 0},
      // Only 63 characters are taken: a valid literal past them is not seen.
      {std::string(63, '0') + "1.2.3.4", -1, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<char> copy(c.text.begin(), c.text.end());  // no terminator behind the count
    // A length of -1 becomes the copy's full size; for the empty row the data pointer may be null,
    // paired with length 0.
    const zubo_p2p_str_t s{copy.data(), c.len < 0 ? static_cast<int>(copy.size()) : c.len};
    EXPECT_EQ(zubo_p2p_misc_is_ipv4(&s), c.v4) << c.text;
    EXPECT_EQ(zubo_p2p_misc_is_ipv6(&s), c.v6) << c.text;
    EXPECT_EQ(zubo_p2p_misc_is_ip(&s), c.v4 | c.v6) << c.text;
  }
  const zubo_p2p_str_t none{nullptr, 0};
  EXPECT_EQ(zubo_p2p_misc_is_ip(&none), 0);
  EXPECT_EQ(zubo_p2p_misc_is_ip(nullptr), 0);
}

// The output needs two digits per byte, a separator between bytes when sep is nonzero, and the
// terminator. For {0xAB, 0x01} with ':' that is 2+1+2+1 = 6, so 5 is refused; without a separator
// 5 is enough. No bytes still need one byte for the empty string, so size 0 fails.
TEST(P2pMisc, BytesToHexNeedsRoomForEveryCharacterAndTheZero) {
  struct Case {
    std::vector<uint8_t> bytes;
    char sep;
    size_t out_size;
    int rc;
    const char* text;
  };
  const Case cases[] = {
      {{0xAB, 0x01}, ':', 6, 0, "ab:01"},  {{0xAB, 0x01}, ':', 5, -1, nullptr},
      {{0xAB, 0x01}, 0, 5, 0, "ab01"},     {{0xAB, 0x01}, 0, 4, -1, nullptr},
      {{0xFF}, ':', 3, 0, "ff"},           {{}, ':', 1, 0, ""},
      {{}, ':', 0, -1, nullptr},           {{0x00, 0x7F, 0x80}, '-', 9, 0, "00-7f-80"},
  };
  for (const Case& c : cases) {
    char out[32];
    // The '#' fill exposes any write at out_size, which the last check reads; every out_size here
    // is below 32, so that read stays in the array.
    memset(out, '#', sizeof(out));
    EXPECT_EQ(zubo_p2p_misc_bytes_to_hex(out, c.out_size, c.bytes.data(), c.bytes.size(), c.sep), c.rc)
        << c.out_size;
    if (c.text != nullptr) {
      EXPECT_STREQ(out, c.text);
    }
    EXPECT_EQ(out[c.out_size], '#') << "wrote past the output";
  }
}

// hex_value returns 0 both for '0' and for any non-hex input, so 0 alone does not mean valid.
// to_lower changes only A–Z, which '@' and '[' bracket in ASCII. strncasecmp stops at a
// terminator, so "same\0x" equals "same\0y" for n 6, and "ab" sorts before "abc" at n 5.
TEST(P2pMisc, HexAndCaseHelpers) {
  for (int v = 0; v < 16; ++v) {
    const char d = zubo_p2p_misc_hex_digit(v);
    EXPECT_EQ(d, "0123456789abcdef"[v]);
    EXPECT_EQ(zubo_p2p_misc_hex_value(d), v);
    // toupper leaves digits unchanged, so only a–f exercise the upper-case path.
    EXPECT_EQ(zubo_p2p_misc_hex_value(toupper(d)), v);
  }
  for (int v : {-1, 16, 255}) EXPECT_EQ(zubo_p2p_misc_hex_digit(v), '0');
  for (int c : {int{'g'}, int{'G'}, int{' '}, int{':'}, 0, 0xff}) EXPECT_EQ(zubo_p2p_misc_hex_value(c), 0);
  EXPECT_EQ(zubo_p2p_misc_to_lower('A'), 'a');
  EXPECT_EQ(zubo_p2p_misc_to_lower('Z'), 'z');
  EXPECT_EQ(zubo_p2p_misc_to_lower('['), '[');
  EXPECT_EQ(zubo_p2p_misc_to_lower('@'), '@');
  struct Cmp {
    const char *a, *b;
    size_t n;
    int sign;
  };
  const Cmp cmps[] = {
      {"Sha-256", "sha-256", 7, 0}, {"abc", "abd", 3, -1}, {"abc", "abd", 2, 0},
      {"ab", "abc", 5, -1},         {"b", "A", 1, 1},      {"same\0x", "same\0y", 6, 0},
  };
  for (const Cmp& c : cmps) {
    const int r = zubo_p2p_misc_strncasecmp(c.a, c.b, c.n);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " " << c.b;
  }
}

// Each byte becomes a space and two lowercase digits, so three bytes give "pkt: 00 0f ff". 400
// bytes would need 1200 characters; that call is refused with -1 and writes nothing, as the second
// fgets reaching end of file shows.
TEST(P2pMisc, LogHexLineAndItsOverflow) {
  FILE* f = tmpfile();
  zubo_p2p_log_set_quiet(1);
  zubo_p2p_log_set_file(f);
  zubo_p2p_log_set_level(ZUBO_P2P_LOG_TRACE);
  const uint8_t bytes[] = {0x00, 0x0f, 0xff};
  EXPECT_EQ(zubo_p2p_misc_log_hex("pkt:", bytes, 3), 0);
  std::vector<uint8_t> big(400, 0x11);  // 1200 characters
  EXPECT_EQ(zubo_p2p_misc_log_hex("pkt:", big.data(), big.size()), -1);
  zubo_p2p_log_set_file(nullptr);
  rewind(f);
  char line[2048] = {};
  ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
  EXPECT_NE(strstr(line, "TRACE src/zubo_misc:"), nullptr) << line;
  EXPECT_NE(strstr(line, ": pkt: 00 0f ff\n"), nullptr) << line;
  EXPECT_EQ(fgets(line, sizeof(line), f), nullptr);
  fclose(f);
}

// The bound is inclusive: a start exactly 60000 ms back with timeout 60000 already counts as
// expired.
TEST(P2pMisc, ClockAndExpiry) {
  const uint64_t now = zubo_p2p_misc_get_time_ms();
  EXPECT_EQ(zubo_p2p_misc_time_expired(now, 60000), 0);
  EXPECT_EQ(zubo_p2p_misc_time_expired(now, 0), 1);
  EXPECT_EQ(zubo_p2p_misc_time_expired(now + 100000, 60000), 1);  // start in the future
  EXPECT_EQ(zubo_p2p_misc_time_expired(now - 60000, 60000), 1);
  // The offset moves get_time_ms, and so time_expired, 600000 ms ahead: a start of now then shows
  // a full 600000 ms elapsed.
  zubo_p2p_misc_set_clock_offset_ms(600000);
  EXPECT_GE(zubo_p2p_misc_get_time_ms(), now + 600000);
  EXPECT_EQ(zubo_p2p_misc_time_expired(now, 600000), 1);
  zubo_p2p_misc_set_clock_offset_ms(0);
}

TEST(P2pMisc, RandomBytesCoverEveryValue) {
  std::vector<uint8_t> bytes(200000);
  ASSERT_EQ(zubo_p2p_misc_random_bytes(bytes.data(), static_cast<int>(bytes.size())), 0);
  std::vector<int> counts(256);
  for (uint8_t b : bytes) ++counts[b];
  for (int v = 0; v < 256; ++v) {
    // 781 expected per value; far outside this band means a biased source.
    EXPECT_GT(counts[v], 500) << v;
    EXPECT_LT(counts[v], 1100) << v;
  }
}

// Each generator fills size - 1 characters and a terminator. Over 50 rounds of 1000 characters,
// the set of characters seen must equal the alphabet exactly, so a missing or stray character
// fails. std::set iterates in byte order, so the alphabets are written digits, upper case, lower
// case.
TEST(P2pMisc, RandomTextUsesExactlyItsAlphabet) {
  struct Case {
    int (*fn)(char*, int);
    std::string alphabet;
  };
  const Case cases[] = {
      {zubo_p2p_misc_random_string, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
      {zubo_p2p_misc_random_digits, "0123456789"},
  };
  for (const Case& c : cases) {
    std::set<char> seen;
    for (int round = 0; round < 50; ++round) {
      char buf[1001];
      memset(buf, '#', sizeof(buf));
      ASSERT_EQ(c.fn(buf, sizeof(buf)), 0);
      ASSERT_EQ(buf[1000], '\0');
      ASSERT_EQ(strlen(buf), 1000u);
      seen.insert(buf, buf + 1000);
    }
    EXPECT_EQ(std::string(seen.begin(), seen.end()), c.alphabet);
  }
  // A one-byte buffer receives only the terminator.
  char one[1] = {'#'};
  EXPECT_EQ(zubo_p2p_misc_random_string(one, 1), 0);
  EXPECT_EQ(one[0], '\0');
  char a[33], b[33];
  zubo_p2p_misc_random_string(a, sizeof(a));
  zubo_p2p_misc_random_string(b, sizeof(b));
  EXPECT_STRNE(a, b);
}

// str_dup copies len bytes and terminates them; a zero length gives {nullptr, 0}. str_cmp orders
// by length before bytes: "b" sorts before "aaaa" and "abcd" after "abc", while equal lengths
// compare bytewise.
TEST(P2pMisc, CountedStrings) {
  zubo_p2p_str_t s = zubo_p2p_str_dup("hello world", 5);
  ASSERT_NE(s.str, nullptr);
  EXPECT_EQ(s.len, 5);
  EXPECT_STREQ(s.str, "hello");
  const zubo_p2p_str_t empty = zubo_p2p_str_dup("x", 0);
  EXPECT_EQ(empty.str, nullptr);
  EXPECT_EQ(empty.len, 0);
  struct Case {
    const char *a, *b;
    int sign;
  };
  const Case cases[] = {{"abc", "abc", 0}, {"abc", "abd", -1}, {"abcd", "abc", 1},
                        {"b", "aaaa", -1}, {"", "", 0},        {"", "a", -1}};
  for (const Case& c : cases) {
    zubo_p2p_str_t x = zubo_p2p_str_dup(c.a, static_cast<int>(strlen(c.a)));
    zubo_p2p_str_t y = zubo_p2p_str_dup(c.b, static_cast<int>(strlen(c.b)));
    const int r = zubo_p2p_str_cmp(&x, &y);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    zubo_p2p_str_free(&x);
    zubo_p2p_str_free(&y);
    EXPECT_EQ(x.str, nullptr);
  }
  zubo_p2p_str_free(&s);
  EXPECT_EQ(s.len, 0);
}

// Expected flags come from getifaddrs. IPv4 counts if any address lies outside 127/8, 0/8 and
// 169.254/16; IPv6 counts if any address is not loopback, link-local or unspecified. The -1
// starting values fail any output left unset.
TEST(P2pMisc, IpStackMatchesTheInterfaceList) {
  int want4 = 0, want6 = 0;
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      const uint8_t first = reinterpret_cast<const uint8_t*>(&a->sin_addr)[0];
      const uint8_t second = reinterpret_cast<const uint8_t*>(&a->sin_addr)[1];
      if (first != 127 && first != 0 && !(first == 169 && second == 254)) want4 = 1;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      if (!IN6_IS_ADDR_LOOPBACK(&a->sin6_addr) && !IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr) &&
          !IN6_IS_ADDR_UNSPECIFIED(&a->sin6_addr)) {
        want6 = 1;
      }
    }
  }
  freeifaddrs(list);
  int has4 = -1, has6 = -1;
  EXPECT_EQ(zubo_p2p_misc_check_ip_stack(&has4, &has6), 0);
  EXPECT_EQ(has4, want4);
  EXPECT_EQ(has6, want6);
}

// Mode 0 sets O_NONBLOCK and mode 1 clears it; on a closed descriptor the helper returns -1.
TEST(P2pMisc, BlockModeTogglesNonBlocking) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(zubo_p2p_misc_set_block_mode(fd, 0), 0);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(zubo_p2p_misc_set_block_mode(fd, 1), 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  close(fd);
  EXPECT_EQ(zubo_p2p_misc_set_block_mode(fd, 0), -1);
}

// The close callback must free the handle, so the timer comes from malloc; uv_loop_close returns 0
// only when no handle is left.
TEST(P2pMisc, ReleaseCallbackFreesAClosedHandle) {
  uv_loop_t loop;
  ASSERT_EQ(uv_loop_init(&loop), 0);
  auto* timer = static_cast<uv_timer_t*>(malloc(sizeof(uv_timer_t)));
  uv_timer_init(&loop, timer);
  uv_close(reinterpret_cast<uv_handle_t*>(timer), zubo_p2p_misc_release_uv_handle);
  uv_run(&loop, UV_RUN_DEFAULT);
  EXPECT_EQ(uv_loop_close(&loop), 0);  // ASan reports the handle if it was not freed
}

}  // namespace
