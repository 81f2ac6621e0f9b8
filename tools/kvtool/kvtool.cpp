// kvtool DIR get|put|del|list|records|dump [KEY [VALUE]]: the encrypted key/value
// store in DIR (its data, backup and key files) from the command line.
//   get KEY        prints the value as stored (bytes as they are, no line end)
//   put KEY VALUE  stores the value
//   del KEY        deletes the key
//   list           prints the live keys, one per line, in record order
//   records [--secrets]
//                  prints the device records as one JSON object, each read as the
//                  device core reads it; keys, passwords, token and auth key masked
//                  unless --secrets
//   dump           prints every key and value as one JSON object (JSON values as
//                  they are, other values as length and Base64)
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/board_root.h"
#include "tools/kvtool/kv_records.h"
#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/kv_format.h"
#include "zubo_base/simplekv.h"

namespace {

constexpr char kStorePath[] = "/";  // the store's files lie directly in DIR

int usage() {
  std::fputs("usage: kvtool DIR get|put|del|list|records|dump [KEY [VALUE] | --secrets]\n", stderr);
  return 2;
}

int list_keys(const std::string& dir) {
  std::ifstream in(dir + "/zubo_user.db", std::ios::binary);
  KvHeaderRegion region{};
  if (!in.read(reinterpret_cast<char*>(&region), sizeof region)) {
    std::fprintf(stderr, "kvtool: no store in %s\n", dir.c_str());
    return 1;
  }
  const uint32_t count = std::min(region.hd.mag_rec_cnt, KV_REC_MAX);
  for (uint32_t i = 0; i < count; ++i) {
    const KvIndexRecord& r = region.rec[i];
    if (r.valid == 1) std::printf("%.*s\n", static_cast<int>(strnlen(r.key, sizeof r.key)), r.key);
  }
  return 0;
}

int run(const std::string& dir, const std::string& cmd, int argc, char** argv) {
  if (cmd == "records" && (argc == 3 || (argc == 4 && std::string(argv[3]) == "--secrets"))) {
    std::fputs(kv_records_json(argc == 4).c_str(), stdout);
    return 0;
  }
  if (cmd == "dump" && argc == 3) {
    std::fputs(kv_dump_json(dir).c_str(), stdout);
    return 0;
  }
  if (cmd == "get" && argc == 4) {
    uint8_t* data = nullptr;
    uint32_t len = 0;
    const int rc = simplekv_read(argv[3], &data, &len);
    if (rc != 0) {
      std::fprintf(stderr, "kvtool: get %s: %d\n", argv[3], rc);
      return 1;
    }
    std::fwrite(data, 1, len, stdout);
    Free(data);
    return 0;
  }
  if (cmd == "put" && argc == 5) {
    const int rc = simplekv_write(argv[3], reinterpret_cast<const uint8_t*>(argv[4]),
                                  static_cast<uint32_t>(std::strlen(argv[4])));
    if (rc != 0) std::fprintf(stderr, "kvtool: put %s: %d\n", argv[3], rc);
    return rc == 0 ? 0 : 1;
  }
  if (cmd == "del" && argc == 4) {
    const int rc = simplekv_delete(argv[3]);
    if (rc != 0) std::fprintf(stderr, "kvtool: del %s: %d\n", argv[3], rc);
    return rc == 0 ? 0 : 1;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string dir = argv[1], cmd = argv[2];
  if (cmd == "list") return argc == 3 ? list_keys(dir) : usage();
  if (!std::filesystem::is_directory(dir)) {
    std::fprintf(stderr, "kvtool: %s is not a directory\n", dir.c_str());
    return 1;
  }
  // The key passed to the store only serves a database written before key files
  // existed; such a database cannot be opened here without its key.
  if (std::filesystem::exists(dir + "/zubo_user.db") && !std::filesystem::exists(dir + "/zubo_enckey.db")) {
    std::fprintf(stderr, "kvtool: %s has no key file\n", dir.c_str());
    return 1;
  }
  plat_set_board_root(dir);
  uint8_t unused_key[KV_KEY_LEN];
  uni_system_get_random_bytes(unused_key, KV_KEY_LEN, 0);
  if (simplekv_init(kStorePath, unused_key, KV_KEY_LEN) != 0) {
    std::fprintf(stderr, "kvtool: cannot open the store in %s\n", dir.c_str());
    return 1;
  }
  const int rc = run(dir, cmd, argc, argv);
  simplekv_deinit();
  return rc;
}
