// Percent-encoding of the signed download addresses.
#include <gtest/gtest.h>

#include <string>

#include "zubo_ipc_sdk/zubo_ipc_notify.h"

namespace {

TEST(NotifyPercentEncode, KeepsUnreservedAndEncodesTheRest) {
  struct Case {
    std::string in;
    int max;
    std::string out;
    int ret;
  };
  const Case cases[] = {
      {"a b~", 100, "a%20b~", 0},
      {"AZaz09_.-~", 100, "AZaz09_.-~", 0},
      {"a/b+c=", 100, "a%2Fb%2Bc%3D", 0},
      {"%&?#", 100, "%25%26%3F%23", 0},
      {"\x01\x7f\xff", 100, "%01%7F%FF", 0},
      {"", 100, "", 0},
      // Longer than the maximum: the first max characters, and -1.
      {"ab/cd", 3, "ab%2F", -1},
      {"abc", 3, "abc", 0},
      {"abc", 0, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string dst(3 * c.in.size() + 1, '#');
    EXPECT_EQ(__url_percent_encode(dst.data(), c.in.c_str(), c.max), c.ret);
    EXPECT_EQ(std::string(dst.c_str()), c.out);
    if (c.ret == 0) {
      EXPECT_EQ(notify_percent_encode(c.in), c.out);
    }
  }
}

TEST(NotifyPercentEncode, ATokenOfAnyLengthIsEncodedWhole) {
  // Every character of a long token takes three: nothing is cut.
  const std::string token(2047, '/');
  const std::string out = notify_percent_encode(token);
  ASSERT_EQ(out.size(), 3u * token.size());
  EXPECT_EQ(out.find_first_not_of("%2F"), std::string::npos);
}

}  // namespace
