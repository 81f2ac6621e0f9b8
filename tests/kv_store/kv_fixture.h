#pragma once
// A store in a temporary board root, with helpers to read its files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/board_root.h"
#include "tests/support/tree_paths.h"
#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/kv_format.h"
#include "zubo_base/simplekv.h"

inline constexpr char kStorePath[] = "/DeviceInfo/zubo/";
inline constexpr uint8_t kPassedKey[16] = {'d', 'e', 'f', 'a', 'u', 'l', 't', '-', 'k', 'e', 'y', '-', '0', '1', '2', '3'};

struct KvStoreTest : ::testing::Test {
  std::string root = std::filesystem::temp_directory_path() / ("kv-" + std::to_string(getpid()));
  std::string dir = root + kStorePath;
  // The clock offset of the process, which tests only move on: the timers of
  // services still running keep their order.
  inline static uint64_t clock_ms = 0;

  void SetUp() override {
    // A new-process check's process ends without TearDown and leaves its root;
    // an earlier process with this pid may have left one: start empty.
    std::filesystem::remove_all(root);
    plat_set_board_root(root);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    simplekv_deinit();
    std::filesystem::remove_all(root);
  }

  int open_store() { return simplekv_init(kStorePath, kPassedKey, 16); }
  void reopen() {
    simplekv_deinit();
    ASSERT_EQ(open_store(), 0);
  }
  void advance_secs(uint64_t secs) {
    clock_ms += secs * 1000;
    uni_system_set_clock_offset_ms(clock_ms);
  }

  int put(const std::string& key, const std::string& value) {
    return simplekv_write(key.c_str(), reinterpret_cast<const uint8_t*>(value.data()),
                          static_cast<uint32_t>(value.size()));
  }
  std::optional<std::string> get(const std::string& key) {
    uint8_t* data = nullptr;
    uint32_t len = 0;
    if (simplekv_read(key.c_str(), &data, &len) != 0) return std::nullopt;
    std::string value(reinterpret_cast<char*>(data), len);
    Free(data);
    return value;
  }

  // Waits (at most two seconds) until the backup file is a copy of the data file.
  bool backup_catches_up() const {
    for (int waited = 0; waited < 2000; waited += 10) {
      if (bytes_of("zubo_user.db_bak") == bytes_of("zubo_user.db")) return true;
      uni_system_sleep(10);
    }
    return false;
  }

  std::string file(const char* name) const { return dir + name; }
  std::vector<uint8_t> bytes_of(const char* name) const {
    std::ifstream in(file(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void write_bytes(const char* name, const std::vector<uint8_t>& bytes) const {
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  KvHeaderRegion header_of(const char* name = "zubo_user.db") const {
    KvHeaderRegion region{};
    const auto bytes = bytes_of(name);
    std::memcpy(&region, bytes.data(), std::min(bytes.size(), sizeof region));
    return region;
  }

  // The independent reader's view of a data file: key -> value, or nullopt when
  // it finds the file or a value damaged.
  std::optional<std::map<std::string, std::string>> reader_view(const char* name = "zubo_user.db") const {
    const std::string cmd = std::string("/usr/bin/python3 ") + ZUBO_SOURCE_DIR + "/tools/kv_store_reader.py --lines " +
                            dir + " " + name;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    std::map<std::string, std::string> view;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      const size_t tab = text.find('\t');
      if (tab == std::string::npos) continue;
      std::string value;
      for (size_t i = tab + 1; i + 1 < text.size(); i += 2)
        value += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
      view[text.substr(0, tab)] = value;
    }
    if (pclose(p) != 0) return std::nullopt;
    return view;
  }
};

// A store with "a" only in the backup and "a", "b" in the data file.
struct KvDamageTest : KvStoreTest {
  void SetUp() override {
    KvStoreTest::SetUp();
    ASSERT_EQ(open_store(), 0);
    ASSERT_EQ(put("a", "first"), 0);
    advance_secs(61);
    ASSERT_EQ(put("b", "second"), 0);
    simplekv_deinit();
  }
  void damage(long offset) {
    auto bytes = bytes_of("zubo_user.db");
    bytes[offset] ^= 0x40;
    write_bytes("zubo_user.db", bytes);
  }
  // Changes the data file's header region; with forge_crc its CRC is made to
  // match again, as a damage that the CRC alone does not reveal.
  void edit_header(const std::function<void(KvHeaderRegion&)>& edit, bool forge_crc = true) {
    auto bytes = bytes_of("zubo_user.db");
    KvHeaderRegion region = header_of();
    edit(region);
    if (forge_crc) region.hd.crc32 = kv_header_crc(region);
    std::memcpy(bytes.data(), &region, sizeof region);
    write_bytes("zubo_user.db", bytes);
  }
};
