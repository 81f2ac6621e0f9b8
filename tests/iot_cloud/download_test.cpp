// The firmware download (ranges, retries, restart, digest) and the picture
// download against the test cloud's files; results checked with cmp and a
// digest computed by python3.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/iot_cloud/cloud_fixture.h"
#include "tests/support/hex.h"
#include "zubo_iot_sdk/iot_download.h"

namespace iot_test {
namespace {

using zubo_test::to_hex;

// 307277 bytes, a multiple of neither the 4096-byte buffer nor the sink's 1000-byte steps.
constexpr uint32_t kFileSize = 300 * 1024 + 77;
constexpr uint32_t kBufSize = 4096;

// Runs command through the shell, collects its stdout and trims trailing newlines and spaces;
// gives "" if popen fails.
std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[256];
  while (fgets(buf, sizeof(buf), pipe) != nullptr) out += buf;
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The consumer: writes what it takes at its file offset, and takes only whole
// thousands of bytes until the end so that bytes stay behind in the buffer.
struct Sink {
  int fd = -1;
  int calls = 0;
  // Counted when a call arrives at offset 0 after bytes were already written.
  uint32_t restarts = 0;  // times the offset went back to 0
  // One past the last byte written, so a later offset of 0 can be told apart from the first call.
  uint32_t last_end = 0;
};

// Example: total 307277, offset 0, len 4096 gives take 4000 and remain 96. A piece that reaches
// total is taken whole. pwrite at the given offset means a restarted download overwrites the file
// from the start. A short write returns -5.
int sink_cb(void* job, uint32_t total, uint32_t offset, const uint8_t* buf, uint32_t len, uint32_t* remain) {
  auto* s = static_cast<Sink*>(job);
  ++s->calls;
  if (offset == 0 && s->last_end != 0) ++s->restarts;
  const uint32_t take = offset + len == total ? len : len / 1000 * 1000;
  if (pwrite(s->fd, buf, take, offset) != static_cast<ssize_t>(take)) return -5;
  s->last_end = offset + take;
  *remain = len - take;
  return 0;
}

class DownloadTest : public CloudTest {
 protected:
  // The fixed seed 7 makes the file's bytes the same on every run; the short retry pause keeps the
  // retry cases quick.
  void SetUp() override {
    CloudTest::SetUp();
    start();
    char dir_template[] = "/tmp/iot_download_XXXXXX";
    dir_ = mkdtemp(dir_template);
    src_ = dir_ + "/fw.bin";
    std::mt19937 gen(7);
    std::string data(kFileSize, '\0');
    for (char& c : data) c = static_cast<char>(gen());
    std::ofstream(src_, std::ios::binary) << data;
    ASSERT_TRUE(cloud_->ok("{\"cmd\":\"file\",\"name\":\"fw.bin\",\"path\":\"" + src_ + "\"}"));
    url_ = "https://localhost:" + std::to_string(cloud_->port("api")) + "/files/fw.bin";
    httpc_download_set_retry_pause_ms(10);
  }
  // Removes the temporary directory along with the source and output files.
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // HMAC-SHA256 keyed with kSecKey over the uppercase hex SHA-256 of the file, printed as hex, to
  // match the digest that httpc_get_file_v10 fills.
  std::string python_digest() const {
    return run_output("/usr/bin/python3 -c 'import hmac,hashlib,sys; d=open(sys.argv[1],\"rb\").read(); "
                      "print(hmac.new(sys.argv[2].encode(), hashlib.sha256(d).hexdigest().upper().encode(), "
                      "hashlib.sha256).hexdigest())' " +
                      src_ + " " + kSecKey);
  }

  // extra goes inside the fault object, so it must begin with a comma.
  void fault(const std::string& kind, int count, const std::string& extra = "") {
    ASSERT_TRUE(cloud_->ok("{\"cmd\":\"fault\",\"file\":\"fw.bin\",\"kind\":\"" + kind +
                           "\",\"count\":" + std::to_string(count) + extra + "}"));
  }

  // The GETs of the file as the cloud saw them: range and status.
  std::vector<std::pair<std::string, int>> gets() {
    // Taking the log also empties it, so each call reports only the GETs since the last one; a
    // missing status reads as 0.
    std::vector<std::pair<std::string, int>> out;
    zubo_test::Json log = cloud_->take_log();
    cJSON* e = nullptr;
    cJSON_ArrayForEach(e, log.get()) {
      if (text_member(e, "type") != "file") continue;
      const cJSON* status = cJSON_GetObjectItemCaseSensitive(e, "status");
      out.emplace_back(text_member(e, "range"), cJSON_IsNumber(status) ? status->valueint : 0);
    }
    return out;
  }

  std::string dir_, src_, url_;
};

TEST_F(DownloadTest, FirmwareTable) {
  // "bytes=0-307276"; the resume range starts where the cut fault stops, after 100000 bytes.
  const std::string full = "bytes=0-" + std::to_string(kFileSize - 1);
  const std::string resume = "bytes=100000-" + std::to_string(kFileSize - 1);
  struct Case {
    const char* name;
    std::function<void()> faults;
    int ret;  // 0, or any failure when 1
    std::vector<std::pair<std::string, int>> gets;
    uint32_t restarts;
  };
  // In the range_200 case the sink sees offset 0 again once, hence one restart; the drop cases
  // list only a count of GETs because their ranges are not compared.
  const std::vector<Case> cases = {
      {"whole", [] {}, 0, {{full, 206}}, 0},
      {"cut then resumed", [&] { fault("cut", 1, ",\"bytes\":100000"); }, 0, {{full, 206}, {resume, 206}}, 0},
      {"200 to the resume restarts in full",
       [&] {
         fault("cut", 1, ",\"bytes\":100000");
         fault("range_200", 2);
       },
       0, {{full, 200}, {resume, 200}, {"", 200}}, 1},
      {"19 failures, then done", [&] { fault("drop", 19); }, 0, std::vector<std::pair<std::string, int>>(19), 0},
      {"20 failures", [&] { fault("drop", 20); }, 1, std::vector<std::pair<std::string, int>>(20), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same output path is reused; O_TRUNC empties it for each case.
    const std::string out = dir_ + "/out.bin";
    Sink sink;
    sink.fd = open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(sink.fd, 0);
    // Faults are queued with the cloud before the download starts, so they apply to its GETs.
    c.faults();
    uint8_t digest[32] = {};
    const int ret = httpc_get_file_v10(url_.c_str(), kBufSize, sink_cb, &sink, kFileSize,
                                       reinterpret_cast<const uint8_t*>(kSecKey), 16, digest);
    close(sink.fd);
    auto seen = gets();
    if (c.ret == 0) {
      EXPECT_EQ(ret, 0);
      EXPECT_EQ(std::system(("cmp -s " + src_ + " " + out).c_str()), 0);
      EXPECT_EQ(to_hex(digest, 32), python_digest());
    } else {
      EXPECT_LT(ret, 0);
    }
    EXPECT_EQ(sink.restarts, c.restarts);
    // The drop cases' default pairs have an empty range, which sends them to the count check
    // instead.
    if (c.gets.size() > 0 && !c.gets[0].first.empty()) {
      EXPECT_EQ(seen, c.gets);
    } else {
      // Dropped connections: the count of tries (and one more that succeeds).
      EXPECT_EQ(seen.size(), c.gets.size() + (c.ret == 0 ? 1 : 0));
    }
  }
}

// Each null argument is refused with -2 before any request, as the empty log confirms.
TEST_F(DownloadTest, RefusedArguments) {
  Sink sink;
  uint8_t digest[32];
  const uint8_t* key = reinterpret_cast<const uint8_t*>(kSecKey);
  EXPECT_EQ(httpc_get_file_v10(nullptr, kBufSize, sink_cb, &sink, kFileSize, key, 16, digest), -2);
  EXPECT_EQ(httpc_get_file_v10(url_.c_str(), kBufSize, nullptr, &sink, kFileSize, key, 16, digest), -2);
  EXPECT_EQ(httpc_get_file_v10(url_.c_str(), kBufSize, sink_cb, nullptr, kFileSize, key, 16, digest), -2);
  EXPECT_EQ(httpc_get_file_v10(url_.c_str(), kBufSize, sink_cb, &sink, kFileSize, key, 16, nullptr), -2);
  EXPECT_EQ(gets().size(), 0u);
}

TEST_F(DownloadTest, Picture) {
  struct Case {
    const char* name;
    uint32_t capacity;
    std::function<void()> faults;
    int ret;  // 1: any read failure
    size_t gets;
  };
  const std::vector<Case> cases = {
      {"fits", kFileSize, [] {}, 0, 1},
      {"fits, chunked", kFileSize, [&] { fault("chunked", 1, ",\"chunk\":1000"); }, 0, 1},
      {"over the buffer", kFileSize - 1, [] {}, -2, 1},
      {"over the buffer, chunked", kFileSize - 1, [&] { fault("chunked", 1, ",\"chunk\":1000"); }, -2, 1},
      {"cut once", kFileSize, [&] { fault("cut", 1, ",\"bytes\":5000"); }, 0, 2},
      {"cut twice", kFileSize, [&] { fault("cut", 2, ",\"bytes\":5000"); }, 1, 2},
  };
  std::ifstream in(src_, std::ios::binary);
  const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A guard behind the buffer shows any write past it.
    std::vector<uint8_t> mem(c.capacity + 64, 0xA5);
    // Capacity is the usable size; the 64 bytes after it are the guard.
    HttpPicBuf pic{mem.data(), c.capacity, 0};
    c.faults();
    const int ret = http_get_pic(url_.c_str(), &pic);
    // With two cuts the second GET fails too, and either read failure code is accepted.
    if (c.ret == 1) {
      EXPECT_TRUE(ret == -932 || ret == -918) << ret;
    } else {
      EXPECT_EQ(ret, c.ret);
    }
    // ASSERT stops the test at the first guard byte that changed.
    for (size_t i = c.capacity; i < mem.size(); ++i) ASSERT_EQ(mem[i], 0xA5) << i;
    if (c.ret == 0) {
      EXPECT_EQ(pic.len, kFileSize);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(mem.data()), pic.len), want);
    }
    EXPECT_EQ(gets().size(), c.gets);
  }
  // Null arguments return -2.
  EXPECT_EQ(http_get_pic(nullptr, nullptr), -2);
}

}  // namespace
}  // namespace iot_test
