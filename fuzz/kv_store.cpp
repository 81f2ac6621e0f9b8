// The key/value store opening a damaged data file and backup (bytes changed,
// files cut short, the header CRC made to match again), as after a power loss
// or a worn flash. Every value read is one that was written, never other bytes
// (save the one case the format cannot tell, see check_reads);
// every write that succeeds reads back the same, also after reopening.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/kv_format.h"
#include "zubo_base/simplekv.h"

namespace {

constexpr char kStoreDir[] = "/DeviceInfo/zubo/";
constexpr uint8_t kKey[16] = {'f', 'u', 'z', 'z', '-', 'k', 'e', 'y', '-', '0', '1', '2', '3', '4', '5', '6'};
const char* const kFiles[] = {"zubo_user.db", "zubo_user.db_bak"};

using Bytes = std::vector<uint8_t>;

struct Template {
  std::map<std::string, Bytes> files;       // every file of the store folder
  std::map<std::string, std::set<std::string>> written;  // key -> every value it held
  std::set<std::string> all_values;
  std::set<std::string> stored_runs;  // the encrypted bytes each record holds in the files
};

uint64_t g_clock_ms = 0;

std::string host_dir() { return plat_path(kStoreDir); }

Bytes read_host(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_host(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

int put(const std::string& key, const std::string& value) {
  return simplekv_write(key.c_str(), reinterpret_cast<const uint8_t*>(value.data()), static_cast<uint32_t>(value.size()));
}

// 0 with the value, or the store's code.
int get(const std::string& key, std::string* value) {
  uint8_t* data = nullptr;
  uint32_t len = 0;
  const int rc = simplekv_read(key.c_str(), &data, &len);
  if (rc == 0) value->assign(reinterpret_cast<const char*>(data), len);
  Free(data);
  return rc;
}

void advance_secs(uint64_t secs) {
  g_clock_ms += secs * 1000;
  uni_system_set_clock_offset_ms(g_clock_ms);
}

// A store with older values in the backup than in the data file.
Template make_template() {
  Template t;
  std::filesystem::create_directories(host_dir());
  fuzz::check(simplekv_init(kStoreDir, kKey, sizeof kKey) == 0, "store does not open");
  const std::vector<std::pair<std::string, std::string>> first = {
      {"a", "first"}, {"b", "second"}, {"dev_info", std::string(200, 'd')}};
  const std::vector<std::pair<std::string, std::string>> later = {
      {"a", "first, changed"}, {"c", "third"}, {"b", "2"}, {"long_value_key_of_32_characters", std::string(700, 'L')}};
  for (const auto& [k, v] : first) fuzz::check(put(k, v) == 0, "template write failed");
  advance_secs(61);
  for (const auto& [k, v] : later) fuzz::check(put(k, v) == 0, "template write failed");
  fuzz::check(simplekv_delete("dev_info") == 0, "template delete failed");
  simplekv_deinit();
  for (const auto* list : {&first, &later}) {
    for (const auto& [k, v] : *list) {
      t.written[k].insert(v);
      t.all_values.insert(v);
    }
  }
  for (const auto& entry : std::filesystem::directory_iterator(host_dir())) {
    t.files[entry.path().filename().string()] = read_host(entry.path());
  }
  for (const char* name : kFiles) {
    const Bytes& file = t.files[name];
    fuzz::check(file.size() >= sizeof(KvHeaderRegion), "template file without its header");
    KvHeaderRegion region;
    std::memcpy(&region, file.data(), sizeof region);
    for (uint32_t i = 0; i < region.hd.mag_rec_cnt; ++i) {
      const KvIndexRecord& r = region.rec[i];
      fuzz::check(uint64_t{r.start} + r.datalen <= file.size(), "template record outside its file");
      t.stored_runs.emplace(reinterpret_cast<const char*>(file.data()) + r.start, r.datalen);
    }
  }
  return t;
}

// True when a damaged file's header names a format older than the current one.
bool claims_older_format(const std::map<std::string, Bytes>& files) {
  for (const char* name : kFiles) {
    const auto it = files.find(name);
    if (it == files.end() || it->second.size() < offsetof(DATA_HD_S, version) + sizeof(uint32_t)) continue;
    uint32_t version = 0;
    std::memcpy(&version, it->second.data() + offsetof(DATA_HD_S, version), sizeof version);
    if (version < KV_VERSION) return true;
  }
  return false;
}

// Applies the input's edits: 5 bytes each (what, 3 offset bytes, value).
void damage(const uint8_t* data, size_t size, std::map<std::string, Bytes>* files) {
  for (size_t i = 0; i + 5 <= size; i += 5) {
    Bytes& file = (*files)[kFiles[data[i] & 1]];
    const uint32_t raw = data[i + 1] | data[i + 2] << 8 | uint32_t{data[i + 3]} << 16;
    const uint8_t value = data[i + 4];
    const int op = (data[i] >> 1) & 3;
    if (op == 3) {  // the header CRC made to match the header as it now is
      if (file.size() < sizeof(KvHeaderRegion)) continue;
      KvHeaderRegion region;
      std::memcpy(&region, file.data(), sizeof region);
      if (region.hd.mag_rec_cnt > KV_REC_MAX) continue;
      region.hd.crc32 = kv_header_crc(region);
      std::memcpy(file.data(), &region, sizeof region.hd.crc32);
      continue;
    }
    if (file.empty()) continue;
    // Offsets below the header end fall into the header region most of the time.
    const uint32_t at = (data[i] & 0x80) != 0 ? raw % file.size() : raw % std::min<size_t>(file.size(), sizeof(KvHeaderRegion));
    if (op == 0) file[at] ^= value;
    if (op == 1) file[at] = value;
    if (op == 2) file.resize(at);
  }
}

// Each key reads as nothing or as a value that was written (any key's, when
// the damage could rename records), never as other bytes. One exception the
// file format cannot tell apart: a header whose version is edited down to an
// older format with its CRC made to match again is a consistent file of that
// format, whose values are stored in the clear. The store then upgrades it and
// takes each record's encrypted bytes as its value, so with such a header a
// key may also read as the bytes a record held in the undamaged files.
void check_reads(const Template& t, bool older_format) {
  for (const auto& [key, values] : t.written) {
    std::string value;
    if (get(key, &value) != 0) continue;
    const bool written = t.all_values.count(value) == 1;
    const bool stored_run = older_format && t.stored_runs.count(value) == 1;
    fuzz::check(written || stored_run, "a damaged store read a value never written");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::board_root();
  static const Template t = make_template();
  std::map<std::string, Bytes> files = t.files;
  damage(data, size, &files);
  std::filesystem::remove_all(host_dir());
  std::filesystem::create_directories(host_dir());
  for (const auto& [name, bytes] : files) write_host(host_dir() + name, bytes);

  if (simplekv_init(kStoreDir, kKey, sizeof kKey) != 0) return 0;
  check_reads(t, claims_older_format(files));
  const std::vector<std::pair<std::string, std::string>> news = {
      {"a", "rewritten after damage"}, {"fresh", std::string(90, 'f')}, {"c", std::string(1500, 'c')}};
  std::vector<bool> stored;
  for (const auto& [k, v] : news) {
    const bool ok = put(k, v) == 0;
    stored.push_back(ok);
    std::string back;
    if (ok) fuzz::check(get(k, &back) == 0 && back == v, "a written value does not read back");
  }
  simplekv_deinit();
  fuzz::check(simplekv_init(kStoreDir, kKey, sizeof kKey) == 0, "the store does not reopen after writes");
  for (size_t i = 0; i < news.size(); ++i) {
    std::string back;
    if (stored[i]) fuzz::check(get(news[i].first, &back) == 0 && back == news[i].second, "a written value is lost after reopening");
  }
  simplekv_deinit();
  return 0;
}
