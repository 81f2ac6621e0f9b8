/*
 * Stands in for the camera SDK with plain functions that log each call under one mutex in a single
 * static Record and answer from settings tests put there. Most entry points lock the record,
 * append their name to the call list and store their arguments; tests read the copies through the
 * locked getters. reset returns everything to defaults between tests. A few functions work for
 * real: the mu-law decoder, AES-128-CBC on the project's AES module, and the skill texts.
 */
#include "tests/ipc_sdk_double/ipc_sdk_double.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "zubo_adapter/mem_pool.h"
#include "zubo_base/aes_inf.h"
#include "zubo_ipc_sdk/ipc_skills.h"

namespace ipc_double {

// The function-local static makes one Record per process, built on first use.
Record& rec() {
  static Record r;
  return r;
}

void reset() {
  Record& r = rec();
  // Record holds a std::mutex and so cannot be copy-assigned as a whole. Each field is reset from
  // a default-built Record instead, so a new field needs its own line here.
  const Record fresh;
  std::lock_guard lock(r.mutex);
  r.calls.clear();
  r.dps.clear();
  r.dpTimes.clear();
  r.notifications.clear();
  r.ssCalls.clear();
  r.ssDownloads.clear();
  r.progress.clear();
  r.init = fresh.init;
  r.startMode = fresh.startMode;
  r.startToken = fresh.startToken;
  r.logLevel = fresh.logLevel;
  r.logPath = fresh.logPath;
  r.p2p = fresh.p2p;
  r.cloudMedia = fresh.cloudMedia;
  r.cloudHooks = fresh.cloudHooks;
  r.serviceTimeResult = fresh.serviceTimeResult;
  r.serviceTime = fresh.serviceTime;
  r.zone = fresh.zone;
  r.dlsResult = fresh.dlsResult;
  r.inDls = fresh.inDls;
  r.aliveSessions = fresh.aliveSessions;
  r.upgradeStartResult = fresh.upgradeStartResult;
  r.forwardDps = fresh.forwardDps;
}

std::vector<std::string> calls() {
  std::lock_guard lock(rec().mutex);
  return rec().calls;
}

std::vector<DpReport> dps() {
  std::lock_guard lock(rec().mutex);
  return rec().dps;
}

std::vector<Notification> notifications() {
  std::lock_guard lock(rec().mutex);
  return rec().notifications;
}

size_t count(const std::string& call) {
  std::lock_guard lock(rec().mutex);
  return static_cast<size_t>(std::count(rec().calls.begin(), rec().calls.end(), call));
}

// Tests compare these indices to check that one call came before another.
int first(const std::string& call) {
  std::lock_guard lock(rec().mutex);
  const auto it = std::find(rec().calls.begin(), rec().calls.end(), call);
  return it == rec().calls.end() ? -1 : static_cast<int>(it - rec().calls.begin());
}

namespace {

// Does not lock; every caller holds rec().mutex already.
void log_call(const char* name) { rec().calls.emplace_back(name); }

void log_notification(const char* call, int kind, const char* picture, int size, int type) {
  std::lock_guard lock(rec().mutex);
  log_call(call);
  // The picture is copied as exactly size bytes, and is empty when the pointer is null or size is
  // 0 or below.
  rec().notifications.push_back(
      {call, kind, picture != nullptr && size > 0 ? std::string(picture, size) : std::string(), type});
}

void log_ss(const char* name, int what, int value) {
  std::lock_guard lock(rec().mutex);
  log_call(name);
  rec().ssCalls.emplace_back(what, value);
}

}  // namespace
}  // namespace ipc_double

using ipc_double::rec;

const char* zubo_ipc_get_sdk_info() {
  std::lock_guard lock(rec().mutex);
  ipc_double::log_call("zubo_ipc_get_sdk_info");
  return "<SDK DOUBLE>";
}

int zubo_ipc_init_sdk(const IpcSdkInitParam* param) {
  std::lock_guard lock(rec().mutex);
  ipc_double::log_call("zubo_ipc_init_sdk");
  if (param == nullptr) return -2;
  // Only a non-null param is stored; the call is logged either way.
  rec().init = *param;
  return 0;
}

int zubo_ipc_start_sdk(uint32_t mode, const char* token) {
  std::lock_guard lock(rec().mutex);
  ipc_double::log_call("zubo_ipc_start_sdk");
  rec().startMode = mode;
  rec().startToken = token != nullptr ? token : "";
  // The mode and token are recorded even when the result is -2 for a mode above 2.
  return mode <= 2 ? 0 : -2;
}

int zubo_ipc_set_log_level(uint32_t level, const char* path) {
  std::lock_guard lock(rec().mutex);
  ipc_double::log_call("zubo_ipc_set_log_level");
  rec().logLevel = level;
  rec().logPath = path != nullptr ? path : "";
  return level <= 5 ? 0 : -2;
}

int zubo_ipc_upload_skills() {
  std::lock_guard lock(rec().mutex);
  ipc_double::log_call("zubo_ipc_upload_skills");
  return 0;
}

int zubo_ipc_dp_report(const char* devId, uint8_t dpId, DpPropType type, void* value, uint32_t) {
  DpObject obj{dpId, static_cast<uint8_t>(type), {}, 0};
  int (*forward)(const char*, const DpObject*, uint32_t, int) = nullptr;
  {
    std::lock_guard lock(rec().mutex);
    ipc_double::log_call("zubo_ipc_dp_report");
    if (value == nullptr) return -1;
    std::string text;
    switch (type) {
      case PROP_BOOL:
      case PROP_VALUE:
      case PROP_BITMAP:
        // Bool, value and bitmap read an int through value; a string keeps the caller's pointer;
        // an enum is given as decimal text and parsed with atoi, so "3" becomes 3.
        obj.value.dp_value = *static_cast<const int*>(value);
        text = std::to_string(obj.value.dp_value);
        break;
      case PROP_STR:
        obj.value.dp_str = static_cast<const char*>(value);
        text = obj.value.dp_str;
        break;
      case PROP_ENUM:
        text = static_cast<const char*>(value);
        obj.value.dp_enum = static_cast<uint32_t>(atoi(text.c_str()));
        break;
      default:
        return -1;
    }
    rec().dps.push_back({dpId, type, text});
    rec().dpTimes.push_back(std::chrono::steady_clock::now());
    forward = rec().forwardDps;
  }
  // The forward target runs after the lock is released. The mutex is not recursive, so a target
  // that calls back into the double would otherwise deadlock. dp_str still points at the caller's
  // string during the call.
  return forward != nullptr ? forward(devId, &obj, 1, 1) : 0;
}

int zubo_ipc_notify_door_bell_press_generic(int kind, const char* picture, int size, int pictureType) {
  ipc_double::log_notification("doorbell", kind, picture, size, pictureType);
  // Every press is recorded; only kinds 0 and 1 return 0.
  return kind <= 1 ? 0 : -2;
}

int zubo_ipc_notify_motion_detect(const char* picture, int size, int pictureType) {
  ipc_double::log_notification("motion", -1, picture, size, pictureType);
  return 0;
}

int zubo_ipc_notify_with_event(const char* picture, int size, int pictureType, int eventType) {
  ipc_double::log_notification("event", eventType, picture, size, pictureType);
  // Returns 0 only when the picture type is at most 3 and the event type at most 22.
  return pictureType <= 3 && eventType <= 22 ? 0 : -2;
}

int zubo_ipc_upgrade_start(const FwUpgradeInfo*, IpcUpgradeDataCb, IpcUpgradeFinishCb, void*) {
  std::lock_guard lock(rec().mutex);
  ipc_double::log_call("zubo_ipc_upgrade_start");
  return rec().upgradeStartResult;
}

int zubo_ipc_upgrade_progress_report(uint32_t percent) {
  std::lock_guard lock(rec().mutex);
  ipc_double::log_call("zubo_ipc_upgrade_progress_report");
  rec().progress.push_back(percent);
  return percent <= 100 ? 0 : -1;
}

int zubo_ipc_get_service_time_force(uint32_t* time, int32_t* zone) {
  std::lock_guard lock(rec().mutex);
  ipc_double::log_call("zubo_ipc_get_service_time_force");
  // A nonzero result setting is returned without writing time or zone.
  if (rec().serviceTimeResult != 0) return rec().serviceTimeResult;
  *time = rec().serviceTime;
  *zone = rec().zone;
  return 0;
}

int zubo_ipc_check_in_dls(uint32_t, int32_t* inDls) {
  std::lock_guard lock(rec().mutex);
  ipc_double::log_call("zubo_ipc_check_in_dls");
  if (rec().dlsResult != 0) return rec().dlsResult;
  *inDls = rec().inDls;
  return 0;
}

int zubo_ipc_tranfser_init(const P2pTransferInitParam* param) {
  std::lock_guard lock(rec().mutex);
  ipc_double::log_call("zubo_ipc_tranfser_init");
  rec().p2p = *param;
  return 0;
}

int zubo_ipc_get_alive_session_cnt() {
  std::lock_guard lock(rec().mutex);
  // Reads the setting without logging a call.
  return rec().aliveSessions;
}

int zubo_ipc_playback_send_finish(int) {
  std::lock_guard lock(rec().mutex);
  ipc_double::log_call("zubo_ipc_playback_send_finish");
  return 0;
}

int zubo_ipc_playback_send_video_frame(int, PlaybackVideoFrame*) {
  std::lock_guard lock(rec().mutex);
  ipc_double::log_call("zubo_ipc_playback_send_video_frame");
  return 0;
}

int zubo_ipc_playback_send_audio_frame(int, PlaybackAudioFrame*) {
  std::lock_guard lock(rec().mutex);
  ipc_double::log_call("zubo_ipc_playback_send_audio_frame");
  return 0;
}

// Mu-law expansion, so talk-back tests hear real samples.
int zubo_g711_decode(int, const uint8_t* in, uint32_t count, uint8_t* out, uint32_t* outLen) {
  if (in == nullptr || out == nullptr || outLen == nullptr) return -1;
  // Each byte is inverted, then its low 4 bits give the mantissa and bits 4 to 6 the shift. For
  // input 0x00, u is 0xFF, t = 120 + 132 = 252, shifted by 7 gives 32256, and the sign bit makes
  // the sample 132 - 32256 = -32124. For 0xFF the sample is 0.
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t u = static_cast<uint8_t>(~in[i]);
    int t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    const int16_t s = static_cast<int16_t>((u & 0x80) != 0 ? 0x84 - t : t - 0x84);
    // Samples are 16-bit in host byte order, two output bytes per input byte, so out must hold 2 *
    // count bytes.
    std::memcpy(out + 2 * i, &s, 2);
  }
  *outLen = count * 2;
  return 0;
}

int zubo_ipc_cloud_storage_init(const IpcMediaInfo* media, const CloudStorageAesHooks* hooks) {
  std::lock_guard lock(rec().mutex);
  ipc_double::log_call("zubo_ipc_cloud_storage_init");
  rec().cloudMedia = *media;
  rec().cloudHooks = *hooks;
  return 0;
}

int zubo_ipc_video_msg_init(const IpcMediaInfo*, int, int) {
  std::lock_guard lock(rec().mutex);
  ipc_double::log_call("zubo_ipc_video_msg_init");
  return 0;
}

int zubo_ipc_doorbell_record_start(const char*, int) {
  std::lock_guard lock(rec().mutex);
  ipc_double::log_call("zubo_ipc_doorbell_record_start");
  return 0;
}

int zubo_ipc_ss_set_write_mode(int mode) {
  ipc_double::log_ss("zubo_ipc_ss_set_write_mode", -1, mode);
  return 0;
}
int zubo_ipc_ss_pb_set_status(int session, int status) {
  ipc_double::log_ss("zubo_ipc_ss_pb_set_status", session, status);
  return 0;
}
int zubo_ipc_ss_pb_stop(int session) {
  ipc_double::log_ss("zubo_ipc_ss_pb_stop", session, 0);
  return 0;
}
int zubo_ipc_ss_pb_stop_all() {
  ipc_double::log_ss("zubo_ipc_ss_pb_stop_all", -1, 0);
  return 0;
}
int zubo_ipc_ss_donwload_pre(int session, const ss_event_t* event) {
  ipc_double::log_ss("zubo_ipc_ss_donwload_pre", session, 0);
  std::lock_guard lock(rec().mutex);
  // A null event is recorded as all fields ~0u, so tests can tell it from a real one.
  rec().ssDownloads.push_back(event != nullptr ? *event : ss_event_t{~0u, ~0u, ~0u});
  return 0;
}
int zubo_ipc_ss_download_set_status(int session, int status) {
  ipc_double::log_ss("zubo_ipc_ss_download_set_status", session, status);
  return 0;
}

// AES-128-CBC of the SDK on the project's own AES module.
int OpensslAES_CBC128_encrypt(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* outLen, const uint8_t* key,
                              const uint8_t* iv) {
  if (in == nullptr || out == nullptr || outLen == nullptr || key == nullptr || iv == nullptr) return -2;
  // memmove allows in and out to be the same buffer. out must have room for the padded length,
  // which PKCS#7 rounds up to the next multiple of 16.
  std::memmove(out, in, len);
  const auto padded = static_cast<uint32_t>(aes128_pkcs7_pad(out, static_cast<int>(len)));
  uint8_t chain[16];
  // The cipher works on a local copy of iv as the chain, never on the caller's buffer.
  std::memcpy(chain, iv, sizeof chain);
  if (aes128_cbc_encode_raw(out, padded, key, chain, out) != AES_OK) return -2;
  *outLen = padded;
  return 0;
}

int OpensslAES_CBC128_decrypt(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* outLen, const uint8_t* key,
                              const uint8_t* iv) {
  if (in == nullptr || out == nullptr || outLen == nullptr || key == nullptr || iv == nullptr || len == 0) return -2;
  uint8_t chain[16];
  std::memcpy(chain, iv, sizeof chain);
  if (aes128_cbc_decode_raw(in, len, key, chain, out) != AES_OK) return -2;
  // The last decrypted byte gives the pad length to drop. For example, len 32 ending in 0x05 gives
  // outLen 27.
  const uint32_t pad = out[len - 1];
  if (pad > len) return -1;
  *outLen = len - pad;
  return 0;
}

// The capability texts the device core asks the camera services for.
namespace {
constexpr char kSkills[] = "{\"localStorage\":1,\"cloudStorage\":1,\"webrtc\":3,\"video_num\":2}";
}  // namespace

void httpc_ipc_get_active_skills(char** out) {
  *out = static_cast<char*>(Malloc(256));
  if (*out != nullptr) snprintf(*out, 256, "{\"type\":4,\"skill\":%s}", kSkills);
}

int httpc_ipc_fill_skills(char* buf, size_t cap) {
  // Appends at the first terminator within cap; a buffer with none in cap counts as full.
  const size_t used = strnlen(buf, cap);
  // sizeof kSkills counts the terminator, so an empty buffer needs cap of at least that size. If
  // the text does not fit, the buffer is left unchanged.
  if (used + sizeof kSkills > cap) return -2;
  std::memcpy(buf + used, kSkills, sizeof kSkills);
  return 0;
}

void iot_http_active_parse_skill_cb(const cJSON*) { ipc_double::log_call("iot_http_active_parse_skill_cb"); }
