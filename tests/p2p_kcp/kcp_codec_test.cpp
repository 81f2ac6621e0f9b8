// Segment header codec against Python's struct, and the peek helpers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/p2p_kcp/kcp_pair.h"
#include "tests/support/hex.h"

namespace {

using kcp_test::segment;

const std::vector<ikcp_header> kHeaders = {
    {0, IKCP_CMD_PUSH, 0, 0, 0, 0, 0, 0},
    {7, IKCP_CMD_ACK, 0, 512, 123456, 42, 43, 0},
    {0x010000F3, IKCP_CMD_WASK, 0, 32, 0, 0, 9, 0},
    {0xFFFFFFFF, IKCP_CMD_WINS, 255, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
    {0x12345678, IKCP_CMD_PUSH, 3, 0x0102, 0x0A0B0C0D, 0x80000000, 0x7FFFFFFF, 1376},
};

// Hex of each header packed by Python's struct ('<IBBHIIII'), one line each.
std::vector<std::string> python_golden(const std::vector<ikcp_header>& hs) {
  std::string rows;
  for (const ikcp_header& h : hs) {
    char row[160];
    snprintf(row, sizeof row, "(%u,%u,%u,%u,%u,%u,%u,%u),", h.conv, h.cmd, h.frg, h.wnd, h.ts, h.sn, h.una, h.len);
    rows += row;
  }
  const std::string cmd = "/usr/bin/python3 -c \"import struct\nfor r in [" + rows +
                          "]: print(struct.pack('<IBBHIIII', *r).hex())\"";
  std::vector<std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[128];
  while (fgets(line, sizeof line, p)) out.emplace_back(line, strcspn(line, "\n"));
  pclose(p);
  return out;
}

using zubo_test::to_hex;

bool same(const ikcp_header& a, const ikcp_header& b) {
  return a.conv == b.conv && a.cmd == b.cmd && a.frg == b.frg && a.wnd == b.wnd && a.ts == b.ts && a.sn == b.sn &&
         a.una == b.una && a.len == b.len;
}

TEST(KcpCodec, HeaderBytesMatchPythonStructAndDecodeBack) {
  const std::vector<std::string> golden = python_golden(kHeaders);
  ASSERT_EQ(golden.size(), kHeaders.size());
  for (size_t i = 0; i < kHeaders.size(); ++i) {
    const std::string bytes = segment(kHeaders[i]);
    ASSERT_EQ(bytes.size(), 24u);
    EXPECT_EQ(to_hex(bytes), golden[i]) << "row " << i;
    EXPECT_TRUE(same(ikcp_decode_header(reinterpret_cast<const uint8_t*>(bytes.data())), kHeaders[i])) << "row " << i;
  }
}

TEST(KcpCodec, PeekHelpersReadTheFirstHeaderOfADatagram) {
  for (const ikcp_header& h : kHeaders) {
    const std::string dgram = segment(h, std::string(h.cmd == IKCP_CMD_PUSH ? 3 : 0, 'x')) +
                              segment({h.conv + 1, IKCP_CMD_ACK, 0, 1, 2, h.sn + 5, 4, 0});
    EXPECT_EQ(ikcp_peek_conv(dgram.data()), h.conv);
    EXPECT_EQ(ikcp_peek_cmd(dgram.data()), h.cmd);
    EXPECT_EQ(ikcp_peek_sn(dgram.data()), h.sn);
  }
}

TEST(KcpCodec, TimediffIsSignedAcrossTheWrap) {
  struct Row {
    uint32_t later, earlier;
    int32_t want;
  };
  const Row rows[] = {
      {10, 3, 7}, {3, 10, -7}, {5, 0xFFFFFFFB, 10}, {0xFFFFFFFB, 5, -10}, {0x80000000, 0, INT32_MIN}, {0, 0, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(ikcp_timediff(r.later, r.earlier), r.want) << r.later << "-" << r.earlier;
}

}  // namespace
