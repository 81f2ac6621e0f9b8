#pragma once
// A simulated board with its SD card below the test folder, the recorder wired
// to the card storage, and helpers to lay out files on the card.
#include <sys/statfs.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/board_root.h"
#include "platform/event_log.h"
#include "platform/sim.h"
#include "platform/system.h"
#include "tests/mp4/mp4_test_support.h"
#include "tests/sdcard/sd_neighbours.h"

struct SdFixture : Mp4Fixture {
  void SetUp() override {
    Mp4Fixture::SetUp();
    setenv("TZ", "UTC0", 1);
    tzset();
    plat_set_board_root(path("board"));
    std::filesystem::create_directories(host("/mnt/sdcard"));
    set_clock(2024, 3, 1, 10, 0, 0);
  }

  std::string host(const std::string& boardPath) const { return path("board") + boardPath; }

  // Local time (UTC here) of the board clock.
  static void set_clock(int year, int month, int day, int hour, int minute, int second, int ms = 0) {
    tm t{};
    t.tm_year = year - 1900, t.tm_mon = month - 1, t.tm_mday = day;
    t.tm_hour = hour, t.tm_min = minute, t.tm_sec = second;
    timeval tv{timegm(&t), ms * 1000};
    ASSERT_EQ(plat_settimeofday(&tv), 0);
  }

  // A file of `size` bytes (a hole: the card counts its clusters all the same).
  void make_file(const std::string& boardPath, uintmax_t size = 1 << 20) const {
    std::filesystem::create_directories(std::filesystem::path(host(boardPath)).parent_path());
    write_file(host(boardPath), {});
    std::filesystem::resize_file(host(boardPath), size);
  }

  // Sizes the card so that `freeKb` are free with what it holds now.
  static void set_card_free(uint64_t freeKb) {
    struct statfs st{};
    ASSERT_EQ(plat_statfs("/mnt/sdcard", &st), 0);
    uint64_t used = (st.f_blocks - st.f_bfree) * st.f_frsize;
    sim_set_card_size(used + freeKb * 1024);
  }

  static std::vector<std::string> events(const std::string& source, size_t from = 0) {
    std::vector<std::string> texts;
    auto all = plat_events();
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].source == source) texts.push_back(all[i].text);
    return texts;
  }

  // Names in a board folder, sorted.
  std::vector<std::string> names(const std::string& boardDir) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(host(boardDir), ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Feeds one NAL unit (without start code) as the encoder thread does.
  static void feed(const Bytes& nal) {
    Bytes unit = {0, 0, 0, 1};
    unit.insert(unit.end(), nal.begin(), nal.end());
    MP4Encoder_WriteVideo(unit.data(), static_cast<uint32_t>(unit.size()), nal[0] & 0x1F);
  }
};
