// A phone's login record from arbitrary bytes (short input is zero-padded, the
// rest ignored): checked against fixed device credentials. A record that passes
// must hold the user name and the lower-case digest, both terminated in place.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "zubo_base/uni_md5.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char rec[P2P_LOGIN_SIZE] = {};
  memcpy(rec, data, size < sizeof(rec) ? size : sizeof(rec));
  zubo_ipc_p2p_auth_t auth{};
  memcpy(auth.user, "admin", 6);
  memcpy(auth.password, "Ab3dEf7h", 9);
  memcpy(auth.local_key, "a1b2c3d4e5f6g7h8", 17);
  if (!p2p_login_record_ok(rec, auth, 1)) return 0;
  UniMd5Ctx ctx;
  uni_md5_init(&ctx);
  uni_md5_update(&ctx, "Ab3dEf7h||a1b2c3d4e5f6g7h8", 26);
  uint8_t digest[16];
  uni_md5_final(&ctx, digest);
  char hex[33];
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  uint32_t magic = 0;
  memcpy(&magic, rec, 4);
  fuzz::check(magic == P2P_MAGIC, "magic");
  fuzz::check(strcmp(rec + 8, "admin") == 0, "user name");
  fuzz::check(memcmp(rec + 40, hex, 33) == 0, "digest");
  return 0;
}
