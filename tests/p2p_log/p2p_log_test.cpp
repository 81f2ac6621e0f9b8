/*
 * Tests the process-wide logger: filtering by level threshold, the coloured standard-error line
 * against the plain copy in the set file, quiet mode, records without a line end, the lock
 * callback around each written record, whole lines under eight concurrent threads, and the assert
 * macro's message. Helpers read a whole FILE back, split text into lines, and point descriptor 2
 * at a temporary file with dup and dup2. Every logger setting persists for the whole process, so
 * the fixture's TearDown puts the file, quiet flag, level, lock function and user data back after
 * every test.
 */
#include "p2p/src/zubo_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Flushes pending writes and rewinds first, so it returns every byte written to f so far, from
// offset 0, however often it is called.
std::string read_all(FILE* f) {
  fflush(f);
  rewind(f);
  std::string out;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  return out;
}

// Standard error redirected to a temporary file for the fixture's lifetime.
class StderrCapture {
 public:
  // Keeps a duplicate of the real descriptor 2 in saved_, and flushes buffered stderr output so it
  // still reaches the real stream, before pointing descriptor 2 at the temporary file.
  StderrCapture() : file_(tmpfile()), saved_(dup(STDERR_FILENO)) {
    fflush(stderr);
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    fclose(file_);
  }
  // saved_ becomes -1 after the first call, so the destructor's call does nothing when a test
  // already restored. The flush before dup2 makes output written during the capture land in the
  // file.
  void restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  // Goes through read_all, which rewinds, so it returns everything captured since construction,
  // not only what came after the last call.
  std::string text() {
    fflush(stderr);
    return read_all(file_);
  }

 private:
  FILE* file_;
  int saved_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Indexed by level number 0 to 5; the expected lines pad each name to five columns with %-5s, e.g.
// "WARN " and "INFO ".
constexpr const char* kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

// The logger's settings are the process's: each test leaves them as a new process has them.
struct P2pLog : ::testing::Test {
  // Clearing the file matters because each test fcloses its tmpfile, and the logger would
  // otherwise keep that closed stream for the next test.
  void TearDown() override {
    zubo_p2p_log_set_file(nullptr);
    zubo_p2p_log_set_quiet(0);
    zubo_p2p_log_set_level(ZUBO_P2P_LOG_TRACE);
    zubo_p2p_log_set_lock_fn(nullptr);
    zubo_p2p_log_set_user_data(nullptr);
  }
};

TEST_F(P2pLog, ThresholdPassesLevelsAtOrAboveIt) {
  // For each threshold all six levels are written once and only levels at or above it must appear,
  // in order: threshold 2 gives 4 lines, for levels 2 to 5.
  for (int threshold = 0; threshold <= 5; ++threshold) {
    FILE* f = tmpfile();
    zubo_p2p_log_set_file(f);
    zubo_p2p_log_set_quiet(1);
    zubo_p2p_log_set_level(threshold);
    for (int level = 0; level <= 5; ++level) {
      zubo_p2p_log_write(level, "src/zubo_test", 10 + level, "level %d\n", level);
    }
    const auto lines = lines_of(read_all(f));
    ASSERT_EQ(lines.size(), static_cast<size_t>(6 - threshold)) << "threshold " << threshold;
    for (size_t i = 0; i < lines.size(); ++i) {
      const int level = threshold + static_cast<int>(i);
      char name[8];
      snprintf(name, sizeof(name), "%-5s", kNames[level]);
      // Level 3 at threshold 0, for example, must match "^[0-9]+ WARN  src/zubo_test:13: level
      // 3$".
      const std::regex want("^[0-9]+ " + std::string(name) + " src/zubo_test:" + std::to_string(10 + level) +
                            ": level " + std::to_string(level) + "$");
      EXPECT_TRUE(std::regex_match(lines[i], want)) << lines[i];
    }
    // Detached before fclose, so the logger never holds the closed stream.
    zubo_p2p_log_set_file(nullptr);
    fclose(f);
  }
}

// Quiet stays 0 here, so the one record goes both to standard error and to the file.
TEST_F(P2pLog, StandardErrorLineIsColouredAndFileCopyPlain) {
  FILE* f = tmpfile();
  StderrCapture err;
  zubo_p2p_log_set_level(ZUBO_P2P_LOG_TRACE);
  zubo_p2p_log_set_file(f);
  zubo_p2p_log_write(ZUBO_P2P_LOG_WARN, "src/zubo_ice", 42, "state %s\n", "up");
  zubo_p2p_log_set_file(nullptr);
  const std::string e = err.text();
  // Restored before the checks, so gtest's failure messages reach the real standard error.
  err.restore();
  // On standard error the level name is wrapped in an escape colour (33 for WARN) and the source
  // location in 90, each closed by 0m; the file copy below carries no escapes.
  EXPECT_TRUE(std::regex_match(e, std::regex("^[0-9]+ \33\\[33mWARN \33\\[0m \33\\[90msrc/zubo_ice:42:\33\\[0m state up\n$")))
      << e;
  EXPECT_TRUE(std::regex_match(read_all(f), std::regex("^[0-9]+ WARN  src/zubo_ice:42: state up\n$")));
  fclose(f);
}

TEST_F(P2pLog, QuietLeavesOnlyTheFileCopy) {
  struct Case {
    int quiet;
    bool on_stderr;
  };
  // Both 1 and 7 silence standard error, while the file gets its one line in every case.
  for (const Case c : {Case{0, true}, Case{1, false}, Case{7, false}}) {
    FILE* f = tmpfile();
    StderrCapture err;
    zubo_p2p_log_set_file(f);
    zubo_p2p_log_set_quiet(c.quiet);
    zubo_p2p_log_write(ZUBO_P2P_LOG_ERROR, "src/zubo_misc", 7, "boom\n");
    zubo_p2p_log_set_file(nullptr);
    zubo_p2p_log_set_quiet(0);
    const std::string e = err.text();
    err.restore();
    EXPECT_EQ(e.find("boom") != std::string::npos, c.on_stderr) << "quiet " << c.quiet;
    EXPECT_EQ(lines_of(read_all(f)).size(), 1u);
    fclose(f);
  }
}

// The logger adds no line end of its own: "first" without "\n" leaves the next record on the same
// line, so the file holds a single line with both.
TEST_F(P2pLog, FormatWithoutLineEndRunsIntoNextRecord) {
  FILE* f = tmpfile();
  zubo_p2p_log_set_quiet(1);
  zubo_p2p_log_set_file(f);
  zubo_p2p_log_write(ZUBO_P2P_LOG_INFO, "src/zubo_a", 1, "first");
  zubo_p2p_log_write(ZUBO_P2P_LOG_INFO, "src/zubo_b", 2, "second\n");
  const auto lines = lines_of(read_all(f));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("first"), std::string::npos);
  EXPECT_NE(lines[0].find("src/zubo_b:2: second"), std::string::npos);
  zubo_p2p_log_set_file(nullptr);
  fclose(f);
}

// Global because the callback is a captureless lambda, converted to a plain function pointer,
// which cannot capture.
std::vector<std::pair<void*, int>> g_lock_calls;

TEST_F(P2pLog, LockFunctionBracketsEachWrittenRecordOnly) {
  g_lock_calls.clear();
  int token = 0;
  zubo_p2p_log_set_user_data(&token);
  zubo_p2p_log_set_lock_fn([](void* udata, int lock) { g_lock_calls.emplace_back(udata, lock); });
  zubo_p2p_log_set_quiet(1);
  zubo_p2p_log_set_level(ZUBO_P2P_LOG_INFO);
  // The DEBUG record is below the INFO threshold and makes no lock call; the kept record gives
  // lock 1 then unlock 0, both with the user data pointer.
  zubo_p2p_log_write(ZUBO_P2P_LOG_DEBUG, "src/zubo_a", 1, "dropped\n");
  EXPECT_TRUE(g_lock_calls.empty());
  zubo_p2p_log_write(ZUBO_P2P_LOG_INFO, "src/zubo_a", 1, "kept\n");
  ASSERT_EQ(g_lock_calls.size(), 2u);
  EXPECT_EQ(g_lock_calls[0], std::make_pair(static_cast<void*>(&token), 1));
  EXPECT_EQ(g_lock_calls[1], std::make_pair(static_cast<void*>(&token), 0));
  zubo_p2p_log_set_lock_fn(nullptr);
}

// Records of concurrent threads never interleave on either destination.
TEST_F(P2pLog, EightThreadsWriteWholeLines) {
  // 8 threads write 2000 lines each, 300 x's long; the thread number sits in both the source line
  // and the text, and each thread's counter must rise by one, so any mixing of records fails the
  // regex or the order check.
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  FILE* f = tmpfile();
  StderrCapture err;
  zubo_p2p_log_set_level(ZUBO_P2P_LOG_TRACE);
  zubo_p2p_log_set_file(f);
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &payload] {
      for (int i = 0; i < kLines; ++i) {
        zubo_p2p_log_write(ZUBO_P2P_LOG_INFO, "src/zubo_t", t, "t%d n%d %s end\n", t, i, payload.c_str());
      }
    });
  }
  for (auto& th : threads) th.join();
  zubo_p2p_log_set_file(nullptr);
  const std::string e = err.text();
  err.restore();
  const std::regex file_line("^[0-9]+ INFO  src/zubo_t:([0-7]): t([0-7]) n([0-9]+) x{300} end$");
  const std::regex err_line("^[0-9]+ \33\\[32mINFO \33\\[0m \33\\[90msrc/zubo_t:([0-7]):\33\\[0m t([0-7]) n([0-9]+) x{300} end$");
  for (const auto& [text, re] : {std::make_pair(read_all(f), file_line), std::make_pair(e, err_line)}) {
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::map<int, int> next;  // per thread, the next line number expected
    for (const auto& line : lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, re)) << line.substr(0, 120);
      // m[1] is the source line (set to t), m[2] the thread, m[3] its counter; next[t] starts at 0
      // through the map's default.
      const int t = std::stoi(m[2]);
      EXPECT_EQ(std::stoi(m[1]), t);
      EXPECT_EQ(std::stoi(m[3]), next[t]++);
    }
  }
  fclose(f);
}

// The death regex below expects this string as the reported source.
#define ZUBO_P2P_LOG_SOURCE "src/zubo_test"

// EXPECT_DEATH runs the block in a child process, which must die with standard error matching the
// source, a line number and the failed expression's text.
TEST(P2pLogDeath, AssertionNamesTheFailedTest) {
  EXPECT_DEATH(
      {
        const int value = 3;
        ZUBO_P2P_ASSERT(value == 4);
      },
      "src/zubo_test:[0-9]+:.*assertion failed: value == 4");
}

}  // namespace
