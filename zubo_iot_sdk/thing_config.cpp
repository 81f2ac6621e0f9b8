// Provisioning of other devices: the network's credentials and a binding token
// sent as one-byte datagrams to multicast groups 226.g.x.y whose addresses
// carry the data, in the groups the EZ decoder reads.
#include <cjson/cJSON.h>

#include <cstring>
#include <mutex>
#include <new>

#include "zubo_adapter/uni_error.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_network.h"
#include "zubo_base/aes_inf.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/crc32.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/thing_config.h"

namespace {

// The AES key for the password ciphertext: 16 characters plus the NUL, which the static_assert
// checks.
constexpr char kKey[] = ZUBO_EZ_KEY;
static_assert(sizeof kKey == 17, "the EZ key has 16 characters");
constexpr size_t kSsidMax = 32;
// The largest password, 47 bytes, pads to 48 bytes of ciphertext, which makes 24 data groups plus
// 3 header groups, 27 in all, within grp[32] and within its type's band of 32 values of g.
constexpr size_t kPasswdMax = 47;  // the ciphertext's groups fit the 5-bit index
constexpr size_t kTokenMax = 16;
// thing_config_start raises any shorter duration to this.
constexpr uint32_t kMinSeconds = 30;
// One datagram is sent per tick, and the stop check counts 100 ticks for each requested second.
constexpr uint32_t kTickMs = 10;
constexpr uint32_t kPauseMs = 1000;
// Every 500th tick re-arms the timer with kPauseMs instead of kTickMs.
constexpr uint32_t kPauseEvery = 500;
// Phase 0 sends this many header datagrams, going through the three kHeader groups 20 times.
constexpr int kHeaderSends = 60;
constexpr uint8_t kRepeats = 4;  // field rounds after the first, per cycle

// The type picks the band of g that a field's groups use: base = type * 32, so password 0..31,
// token 32..63, SSID 64..95.
enum : uint8_t { kTypePasswd = 0, kTypeToken = 1, kTypeSsid = 2 };

// One multicast destination, 226.g.x.y.
struct Group {
  uint8_t g, x, y;
};

struct FieldGroups {
  // The number of grp entries in use, set by encode_field.
  uint8_t cnt;
  Group grp[32];
};

// One sending run. thing_config_start allocates it and stop_locked deletes it; fd is opened lazily
// by the first send.
struct ThingConfig {
  int fd = -1;
  TimerMsg* tm = nullptr;
  // Send order of the phases after the header: SSID, password, token.
  FieldGroups fields[3] = {};
  // seconds is the run length after the 30 s minimum; rep counts the finished field rounds in the
  // current cycle; ticks counts timer callbacks.
  uint32_t seconds = 0;
  uint8_t rep = 0;
  uint64_t ticks = 0;
};

// Header groups use g values 120..122, which lie above every field band (the highest band ends at
// 95).
constexpr Group kHeader[3] = {{120, 'B', 'Z'}, {121, 'T', 'S'}, {122, '1', '0'}};

// Start, stop and the tick.
std::mutex g_lock;
// Non-null only while a run is active. g_phase 0 is the header, and 1..3 index fields[g_phase -
// 1]. g_pos is the next group within the phase. All of these are read and written under g_lock.
ThingConfig* g_tc = nullptr;
uint8_t g_phase = 0;
uint16_t g_pos = 0;
ThingConfigSocketCb g_socket_cb = nullptr;

// Length twice, the CRC-32 in two halves, then the bytes in pairs.
void encode_field(uint8_t type, const uint8_t* data, size_t n, uint32_t crc, FieldGroups* out) {
  // One group per pair of bytes, rounded up, plus three. For example n = 5 gives 3 + 3 = 6 groups,
  // and the odd last byte is paired with 0.
  const size_t groups = (n + 1) / 2 + 3;
  const uint8_t base = static_cast<uint8_t>(type * 32);
  out->cnt = static_cast<uint8_t>(groups);
  // The length is carried in both x and y.
  out->grp[0] = {base, static_cast<uint8_t>(n), static_cast<uint8_t>(n)};
  // grp[1] carries CRC bits 15..0 and grp[2] carries bits 31..16, each as x = high byte, y = low
  // byte.
  out->grp[1] = {static_cast<uint8_t>(base + 1), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  out->grp[2] = {static_cast<uint8_t>(base + 2), static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16)};
  for (size_t k = 0; k + 3 < groups; ++k) {
    const uint8_t lo = data[2 * k];
    const uint8_t hi = 2 * k + 1 < n ? data[2 * k + 1] : 0;
    // The second byte of each pair goes in x and the first in y. For example the bytes 'a','b' at
    // k = 0 of an SSID give {67, 'b', 'a'}.
    out->grp[k + 3] = {static_cast<uint8_t>(base + 3 + k), hi, lo};
  }
}

uint32_t crc_of(const char* text, size_t n) {
  // The length is narrowed to 16 bits. Inputs here are at most 47 bytes, so nothing is cut.
  return crc32_checksum(reinterpret_cast<const uint8_t*>(text), static_cast<uint16_t>(n));
}

int encode_all(ThingConfig* tc, const char* ssid, const char* passwd, const char* token) {
  const size_t s_len = strlen(ssid);
  // fields[] is in send order, so the SSID goes in slot 0 even though its type, and so its band,
  // is 2.
  encode_field(kTypeSsid, reinterpret_cast<const uint8_t*>(ssid), s_len, crc_of(ssid, s_len), &tc->fields[0]);
  const size_t p_len = passwd != nullptr ? strlen(passwd) : 0;
  if (p_len == 0) {
    // With no password the field has length 0 and CRC 0, so only its three header groups are sent.
    encode_field(kTypePasswd, nullptr, 0, 0, &tc->fields[1]);
  } else {
    // Zero-filled to the next multiple of 16 above the length, no pad bytes.
    const size_t padded = p_len / 16 * 16 + 16;
    // The buffers hold 48 bytes, the padded size of the longest allowed password. The zero fill
    // supplies the padding bytes.
    uint8_t plain[kPasswdMax + 1] = {};
    uint8_t cipher[kPasswdMax + 1] = {};
    // The IV is all zeros.
    uint8_t iv[16] = {};
    std::memcpy(plain, passwd, p_len);
    const int rc =
        aes128_cbc_encode_raw(plain, static_cast<uint32_t>(padded), reinterpret_cast<const uint8_t*>(kKey), iv, cipher);
    if (rc != AES_OK) {
      PR_ERR("aes128_cbc_encode_raw error...:%d", rc);
      return rc;
    }
    // The length sent is the padded ciphertext length, but the CRC covers the plaintext password.
    encode_field(kTypePasswd, cipher, padded, crc_of(passwd, p_len), &tc->fields[1]);
  }
  const size_t t_len = strlen(token);
  encode_field(kTypeToken, reinterpret_cast<const uint8_t*>(token), t_len, crc_of(token, t_len), &tc->fields[2]);
  return UNI_OK;
}

void close_socket(ThingConfig* tc) {
  // Safe to repeat: fd is always left at -1.
  if (tc->fd >= 0) unw_close(tc->fd);
  tc->fd = -1;
}

// One byte to 226.g.x.y, port 30012.
void thing_config_multicast_senddata(ThingConfig* tc, const Group& grp) {
  // A socket is made on the first send, and again after any failure has closed it.
  if (tc->fd < 0) {
    tc->fd = unw_socket_create(1);
    if (tc->fd < 0) {
      PR_ERR("thing_config socket create failed");
      return;
    }
    // The callback sees the socket before anything is sent. A refusal closes it and drops this
    // group.
    if (g_socket_cb != nullptr) {
      const int rc = g_socket_cb(tc->fd);
      if (rc != 0) {
        PR_ERR("s_socket_cb failed... ret:%d", rc);
        close_socket(tc);
        return;
      }
    }
  }
  // The data lies in the address; the payload is a single byte. For example group {64, 5, 0} goes
  // to 226.64.5.0.
  const uint32_t addr = 226u << 24 | static_cast<uint32_t>(grp.g) << 16 | static_cast<uint32_t>(grp.x) << 8 | grp.y;
  const char first = '2';  // the first character of the address text
  if (unw_send_to(tc->fd, &first, 1, addr, THING_CONFIG_PORT) != 1) {
    PR_ERR("thingconfig sendto failed... errno:%d", unw_get_errno());
    // The group that failed is not re-sent. The next tick opens a new socket.
    close_socket(tc);
  }
}

// The caller must hold g_lock. A tick that still runs afterwards finds g_tc null and returns.
void stop_locked() {
  ThingConfig* tc = g_tc;
  if (tc == nullptr) return;
  if (tc->tm != nullptr) cmmod_release_tm_msg(tc->tm);
  close_socket(tc);
  g_tc = nullptr;
  delete tc;
}

// One cycle sends 60 header datagrams, then SSID, password and token in turn, 5 rounds of them
// (the first plus kRepeats), and then goes back to the header.
void send_next(ThingConfig* tc) {
  if (g_phase == 0) {
    thing_config_multicast_senddata(tc, kHeader[g_pos % 3]);
    if (++g_pos >= kHeaderSends) {
      g_phase = 1;
      g_pos = 0;
      tc->rep = 0;
    }
    return;
  }
  const FieldGroups& f = tc->fields[g_phase - 1];
  if (g_pos < f.cnt) thing_config_multicast_senddata(tc, f.grp[g_pos]);
  if (++g_pos < f.cnt) return;
  g_pos = 0;
  if (g_phase < 3) {
    ++g_phase;
  } else {
    ++tc->rep;
    // rep 1..4 starts another field round; rep 5 goes back to the header, whose end resets rep to
    // 0.
    g_phase = tc->rep <= kRepeats ? 1 : 0;
  }
}

void thing_config_timer_cb(TimerMsg*) {
  std::lock_guard lock(g_lock);
  ThingConfig* tc = g_tc;
  if (tc == nullptr) return;
  send_next(tc);
  ++tc->ticks;
  // For example, 30 seconds stops at tick 3001. The 1 s pauses every 500 ticks make the time on
  // the clock longer than this.
  if (tc->ticks > uint64_t{tc->seconds} * 100) {
    PR_NOTICE("send finish...");
    stop_locked();
    return;
  }
  // The timer is one-shot, so each tick arms the next one.
  uint32_t next = kTickMs;
  if (tc->ticks % kPauseEvery == 0) {
    PR_DEBUG(">>>>>>>>>>>>>>>>>>>stop 1s<<<<<<<<<<<<<<<<<<<<<<<<");
    next = kPauseMs;
  }
  if (cmmod_start_tm_msg(tc->tm, next, TIMER_ONCE) != UNI_OK) PR_ERR("thing_config timer start failed");
}

}  // namespace

int thing_config_start(const char* ssid, const char* passwd, const char* token, uint32_t seconds) {
  // Arguments are checked before taking the lock; a null password is allowed.
  if (ssid == nullptr || token == nullptr) return UNI_INVALID_PARM;
  const size_t s_len = strlen(ssid);
  if (s_len == 0 || s_len > kSsidMax || (passwd != nullptr && strlen(passwd) > kPasswdMax) ||
      strlen(token) > kTokenMax) {
    return UNI_INVALID_PARM;
  }
  std::lock_guard lock(g_lock);
  // A run already active is kept with its own data, and this call still returns UNI_OK.
  if (g_tc != nullptr) return UNI_OK;
  auto* tc = new (std::nothrow) ThingConfig;
  if (tc == nullptr) {
    PR_ERR("Malloc failed...");
    return UNI_MALLOC_FAILED;
  }
  // g_tc is set before the steps that can fail, so that stop_locked can clean up after any of
  // them.
  g_tc = tc;
  PR_DEBUG("ssid:%s", ssid);
  // For example seconds = 10 becomes 30.
  tc->seconds = seconds < kMinSeconds ? kMinSeconds : seconds;
  int rc = encode_all(tc, ssid, passwd, token);
  if (rc == UNI_OK) {
    rc = cmmod_cr_tm_msg_hand(thing_config_timer_cb, nullptr, &tc->tm);
    if (rc != UNI_OK) PR_ERR("thing_config->tc_tm create failed");
  }
  if (rc == UNI_OK) {
    g_phase = 0;
    g_pos = 0;
    rc = cmmod_start_tm_msg(tc->tm, kTickMs, TIMER_ONCE);
    if (rc != UNI_OK) PR_ERR("thing_config->tc_tm start failed");
  }
  // stop_locked releases the timer message if one was created, closes any socket and frees the
  // state.
  if (rc != UNI_OK) stop_locked();
  return rc;
}

void thing_config_stop() {
  PR_DEBUG("thing_config_stop");
  std::lock_guard lock(g_lock);
  stop_locked();
}

// Always returns 0; problems are only logged. Messages with a missing stat, token or timeout are
// ignored.
int thing_config_mqc_handle(cJSON* root) {
  const cJSON* data = cJSON_GetObjectItem(root, "data");
  const cJSON* stat = cJSON_GetObjectItem(data, "stat");
  if (!cJSON_IsString(stat)) return 0;
  PR_DEBUG("stat:%s", stat->valuestring);
  if (std::strcmp(stat->valuestring, "start") == 0) {
    const cJSON* token = cJSON_GetObjectItem(data, "token");
    const cJSON* timeout = cJSON_GetObjectItem(data, "timeout");
    if (!cJSON_IsString(token) || !cJSON_IsNumber(timeout)) return 0;
    PR_DEBUG("token len:%zu", strlen(token->valuestring));
    PR_DEBUG("timeout:%d", timeout->valueint);
    PR_DEBUG("mq thingconfig start");
    // The provisioning uses this gateway's stored SSID and password together with the token from
    // the cloud message.
    const GwWsm& wsm = get_gw_cntl()->gw_wsm;
    const int rc = thing_config_start(wsm.ssid, wsm.passwd, token->valuestring,
                                      timeout->valueint > 0 ? static_cast<uint32_t>(timeout->valueint) : 0);
    if (rc != UNI_OK) PR_ERR("thing_config_start error:%d", rc);
  } else if (std::strcmp(stat->valuestring, "stop") == 0) {
    PR_DEBUG("mq thingconfig stop");
    thing_config_stop();
  }
  return 0;
}

// Applies to the next socket created; a socket already open is not passed to the new callback.
void thing_config_set_socket_cb(ThingConfigSocketCb cb) {
  std::lock_guard lock(g_lock);
  g_socket_cb = cb;
}
