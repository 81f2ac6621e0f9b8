#pragma once
// Camera SDK: the one door from the application to the cloud. The records the
// application fills, the callbacks it registers and the calls it makes.
#include <cstdint>
#include <cstdio>

#include "zubo_adapter/uni_network.h"
#include "zubo_iot_sdk/iot_types.h"

struct LogSeq;

// ---- Stream description ----------------------------------------------------

inline constexpr int IPC_CHANNEL_SLOTS = 16;  // video 0..7, audio 9..15
inline constexpr int IPC_VIDEO_SLOTS = 8;

// Codec numbers of the stream description.
enum MediaCodecId : int32_t {
  MEDIA_CODEC_VIDEO_H264 = 2,
  MEDIA_CODEC_VIDEO_H265 = 4,
  MEDIA_CODEC_AUDIO_PCM = 101,
  MEDIA_CODEC_AUDIO_G711U = 105,
};

struct IpcMediaInfo {
  int32_t channel_enable[IPC_CHANNEL_SLOTS];
  int32_t video_fps[IPC_VIDEO_SLOTS];
  int32_t video_gop[IPC_VIDEO_SLOTS];
  int32_t video_bitrate[IPC_VIDEO_SLOTS];  // kbit/s
  int32_t video_width[IPC_VIDEO_SLOTS];
  int32_t video_height[IPC_VIDEO_SLOTS];
  int32_t video_freq[IPC_VIDEO_SLOTS];   // clock rate
  int32_t video_codec[IPC_VIDEO_SLOTS];  // MediaCodecId
  int32_t audio_codec[IPC_CHANNEL_SLOTS];
  int32_t audio_fps[IPC_CHANNEL_SLOTS];
  int32_t audio_sample[IPC_CHANNEL_SLOTS];  // Hz
  int32_t audio_databits[IPC_CHANNEL_SLOTS];
  int32_t audio_channel[IPC_CHANNEL_SLOTS];  // 0 mono
};

// ---- Init record and start -------------------------------------------------

using IpcDpCmdCb = void (*)(const DpCommand* cmd);
using IpcRawDpCmdCb = void (*)(const DpRawCommand* cmd);
using IpcDpQueryCb = void (*)(const DpQuery* query);
using IpcNetStatusCb = void (*)(uint8_t status);  // 7 MQTT online, 12 offline
using IpcUpgradeInformCb = int (*)(const FwUpgradeInfo* fw);
using IpcResetCb = void (*)(int reason);
using IpcRestartReqCb = void (*)();

struct IpcSdkInitParam {
  char storage_path[65];
  char product_key[17];
  char uuid[26];
  char auth_key[59];
  char dev_sw_version[21];
  char platform[36];
  IpcDpCmdCb dp_cmd_cb;
  IpcRawDpCmdCb raw_dp_cmd_cb;
  IpcDpQueryCb dp_query_cb;
  IpcNetStatusCb net_status_cb;
  IpcUpgradeInformCb upgrade_inform_cb;
  IpcResetCb reset_cb;
  IpcRestartReqCb restart_req_cb;
  int32_t reserved;
};

// The SDK's version banner (constant text).
const char* zubo_ipc_get_sdk_info();
// Copies the record and brings up the SDK base. 0 or a negative code.
int zubo_ipc_init_sdk(const IpcSdkInitParam* param);
// Starts the device core: mode 0 sniffer provisioning first, 1 soft-AP first,
// 2 as 1 with a user WiFi configuration (token). -2 for another mode.
int zubo_ipc_start_sdk(uint32_t mode, const char* token);
// SDK log level 0..5; the path is not used.
int zubo_ipc_set_log_level(uint32_t level, const char* path);
// Level, user log file and the milliseconds field of log lines; stops at the
// first failure.
int zubo_ipc_log_setting(int level, FILE* file, int msFlag);
// Sends the device capability description once.
int zubo_ipc_upload_skills();

// ---- Data points and notifications -------------------------------------------

// Reports one DP of this device (devId null): bool, value and bitmap take the
// int pointed to, string the text, enum a decimal text. -1 for a null value
// or another type.
int zubo_ipc_dp_report(const char* devId, uint8_t dpId, DpPropType type, void* value, uint32_t cnt);
// The same without forcing the send of an unchanged value.
int zubo_ipc_dp_report_async(const char* devId, uint8_t dpId, DpPropType type, void* value, uint32_t cnt);
// The same, waiting up to timeout seconds for the cloud's acknowledgement.
int zubo_ipc_dp_report_sync(const char* devId, uint8_t dpId, DpPropType type, void* value, uint32_t cnt,
                            uint32_t timeout);
int zubo_ipc_dp_report_raw_sync(const char* devId, uint8_t dpId, const uint8_t* data, uint32_t len,
                                uint32_t timeout);

enum NotificationContentType : int {
  NOTIFICATION_CONTENT_JPEG = 1,
  NOTIFICATION_CONTENT_PNG = 2,
};
// Event types of one-picture notifications.
inline constexpr int NOTIFICATION_NAME_CONNECTED = 6;
inline constexpr int NOTIFICATION_NAME_UNCONNECTED = 7;
inline constexpr int NOTIFICATION_NAME_HUMAN = 9;

// Doorbell press: kind 0 "doorbell" with the picture, 1 "ac_doorbell".
int zubo_ipc_notify_door_bell_press_generic(int kind, const char* picture, int size, int pictureType);
int zubo_ipc_notify_motion_detect(const char* picture, int size, int pictureType);
int zubo_ipc_notify_with_event(const char* picture, int size, int pictureType, int eventType);

// ---- Firmware upgrade and time ----------------------------------------------

// One downloaded block; *remain := 0. 0 to go on.
using IpcUpgradeDataCb = int (*)(const FwUpgradeInfo* fw, uint32_t totalLen, uint32_t offset,
                                 const uint8_t* data, uint32_t len, uint32_t* remain, void* priv);
// Once at the end; result 0 on success.
using IpcUpgradeFinishCb = void (*)(const FwUpgradeInfo* fw, int result, void* priv);

int zubo_ipc_upgrade_start(const FwUpgradeInfo* fw, IpcUpgradeDataCb dataCb,
                           IpcUpgradeFinishCb finishCb, void* priv);
// Download percentage 0..100 (-1 above), rate-limited to one report a second.
int zubo_ipc_upgrade_progress_report(uint32_t percent);
// Upgrade status of this device (devId null) or of a sub-device; fwType 0..4.
int zubo_ipc_upgrade_progress_status(const char* devId, int fwType, int status);

// Broken-down time: month 1..12, full year, weekday as the calendar gives it.
struct zubo_ipc_tm_t {
  int32_t tm_sec;
  int32_t tm_min;
  int32_t tm_hour;
  int32_t tm_mday;
  int32_t tm_mon;
  int32_t tm_year;
  int32_t tm_wday;
};

// Cloud time (UTC seconds) and zone offset (seconds); -1 while the clock was
// not set from the cloud or no zone is known.
int zubo_ipc_get_service_time(uint32_t* time, int32_t* zone);
// The same, synchronising once with the cloud when unknown.
int zubo_ipc_get_service_time_force(uint32_t* time, int32_t* zone);
int zubo_ipc_get_utc_time(uint32_t* time);
int zubo_ipc_get_utc_tm(zubo_ipc_tm_t* tm);
// Local time of a POSIX time (0: now): zone offset, and an hour more inside a
// summer-time range.
int zubo_ipc_get_local_time(uint32_t time, zubo_ipc_tm_t* tm);
int zubo_ipc_get_local_time_now(zubo_ipc_tm_t* tm);
// *inDls := 1 when the time lies in a daylight-saving range.
int zubo_ipc_check_in_dls(uint32_t time, int32_t* inDls);
// Sets the clock (not marked as synchronised with the cloud).
int zubo_ipc_set_service_time(uint32_t time);

// ---- Low power, MQTT and small getters ----------------------------------------

int zubo_ipc_get_wakeup_data(uint8_t* data, uint32_t* len);
int zubo_ipc_get_heartbeat_data(uint8_t* data, uint32_t* len);
int zubo_ipc_book_wakeup_topic();
// The cloud MQTT socket, -1 offline.
int zubo_ipc_get_mqtt_socket_fd();
// 1 while the cloud MQTT connection is online, else 0.
int zubo_ipc_check_online();
// Copies the device id (no terminator) when *len is large enough; *len := its length.
int zubo_ipc_get_device_id(char* buf, int* len);
// 0 unregistered, 1 registered, 2 activated.
int zubo_ipc_get_register_status();
// Free plus cached memory in kilobytes.
int zubo_ipc_read_meminfo(uint32_t* freeKb);
// Publishes a JSON text under an MQTT protocol number.
int zubo_ipc_report_mqtt_protocol(int protocol, const char* json);
// Protocol 305 warning with the error code; 0.
int zubo_ipc_report_living_msg(uint32_t errorCode, int extra);
// Protocol 303 start-up notice.
int zubo_ipc_report_p2p_msg();
// An outside host-name resolver.
int zubo_ipc_register_gethostbyname(UnwResolverFn resolver);

// ---- WiFi provisioning ----------------------------------------------------------

// Applies {"s": SSID, "p": password, "t": token} once (source 0 only); -802
// not JSON, -803 SSID or token missing.
int zubo_ipc_direct_connect(const char* text, int source);
// Allows the next direct connect and enters the QR-code reconnect state.
int zubo_ipc_qrcode_recon_init();
// Broadcasts WiFi credentials for another device (null SSID: the stored ones);
// with newToken a fresh cloud token, else the stored one.
int zubo_ipc_thing_config_start(const char* ssid, const char* passwd, int newToken, uint32_t seconds);
int zubo_ipc_thing_config_stop();
// Sniffer channel-hop period, 100..2000 ms (else -4).
int zubo_ipc_set_sniffer_channel_time(uint32_t ms);

// The "notify" log sequence: created once at init; *out (when given) := it.
int notify_log_seq_init(LogSeq** out);
void log_notify_err_log_seq_cb(LogSeq* seq, uint32_t endTime, uint32_t repeatCount);

// ---- P2P media transfer -----------------------------------------------------

// P2P events raised to the application's event callback.
enum p2p_transfer_event_e : int {
  TRANS_LIVE_VIDEO_START = 0,
  TRANS_LIVE_VIDEO_STOP = 1,
  TRANS_LIVE_AUDIO_START = 2,
  TRANS_LIVE_AUDIO_STOP = 3,
  TRANS_LIVE_VIDEO_CLARITY_SET = 4,
  TRANS_LIVE_VIDEO_CLARITY_QUERY = 5,
  TRANS_LIVE_LOAD_ADJUST = 6,
  TRANS_PLAYBACK_LOAD_ADJUST = 7,
  TRANS_PLAYBACK_QUERY_MONTH_SIMPLIFY = 8,
  TRANS_PLAYBACK_QUERY_DAY_TS = 9,
  TRANS_PLAYBACK_START_TS = 10,
  TRANS_PLAYBACK_PAUSE = 11,
  TRANS_PLAYBACK_RESUME = 12,
  TRANS_PLAYBACK_MUTE = 13,
  TRANS_PLAYBACK_UNMUTE = 14,
  TRANS_PLAYBACK_STOP = 15,
  TRANS_SPEAKER_START = 16,
  TRANS_SPEAKER_STOP = 17,
  TRANS_ABILITY_QUERY = 18,
  TRANS_DOWNLOAD_START = 19,
  TRANS_DOWNLOAD_STOP = 20,
  TRANS_DOWNLOAD_PAUSE = 21,
  TRANS_DOWNLOAD_RESUME = 22,
  TRANS_DOWNLOAD_CANCLE = 23,
  TRANS_STREAMING_VIDEO_START = 100,
  TRANS_STREAMING_VIDEO_STOP = 101,
};

// Argument records of the P2P events (passed by pointer to the event callback).
// 2, 3, 11-15, 20-23: the session slot; 16, 17, 100, 101: the source of the
// speaker or streaming event.
struct TransferEventSession {
  uint32_t channel;
};
// 0, 1: session slot and stream.
struct TransferEventVideo {
  uint32_t channel;
  uint32_t stream;
};
// 4: 1 when the new live mode is the high one, else 0; 5: answered in place.
struct TransferEventClarity {
  uint32_t clarity;
};
// 6 (live) and 7 (playback of a session slot): quality before and after.
struct TransferEventQuality {
  uint32_t channel;
  int32_t before;
  int32_t after;
};
// 8: the application sets bit d of dayBits for each day d with recordings.
struct TransferEventPbMonth {
  uint32_t channel;
  uint32_t year;
  uint32_t month;
  uint32_t dayBits;
};
// 9: the application stores a list made with malloc (uint32 count, then count
// items of uint32 kind, start, end) that the SDK frees; null when none.
struct TransferEventPbDay {
  uint32_t channel;
  uint32_t year;
  uint32_t month;
  uint32_t day;
  void* result;
};
// 10: fragment start and end, play start time.
struct TransferEventPbStart {
  uint32_t channel;
  uint32_t fragmentStart;
  uint32_t fragmentEnd;
  uint32_t playTime;
};
// 18: the application writes its ability word.
struct TransferEventQuery {
  uint32_t word0;
  uint32_t ability;
};
// 19: the range to download.
struct TransferEventDownload {
  uint32_t channel;
  uint32_t startTime;
  uint32_t endTime;
};

// Talk-back audio block; data valid only during the call.
struct TalkAudioFrame {
  uint32_t codec;  // MediaCodecId
  uint32_t sample_rate;
  uint32_t databits;
  uint32_t channel;  // 0 mono
  uint8_t* data;
  uint32_t size;
};

using P2pNullCb = void (*)();
using P2pTalkAudioCb = void (*)(TalkAudioFrame* frame, int context);
using P2pEventCb = int (*)(p2p_transfer_event_e event, void* args);

struct P2pTransferInitParam {
  P2pNullCb on_null;  // never called
  P2pTalkAudioCb on_talk_audio;
  int32_t talk_codec;  // MediaCodecId
  int32_t talk_sample_rate;
  int32_t talk_databits;
  int32_t talk_channel;
  P2pEventCb on_event;
  int32_t reserved0;
  int32_t max_client_num;
  IpcMediaInfo media;
  int32_t defLiveMode;
  int32_t reserved1;
};

int zubo_ipc_tranfser_init(const P2pTransferInitParam* param);
// Live viewers: P2P sessions, WebRTC sessions and cloud streamer sessions.
int zubo_ipc_get_alive_session_cnt();

// SD playback frames sent to a P2P session slot.
struct PlaybackVideoFrame {
  uint32_t codec;      // MediaCodecId: 2 H.264, 4 H.265
  uint32_t frameType;  // 1 key frame, 0 other
  uint8_t* data;       // Annex B
  uint32_t size;
  uint64_t pts;
  uint64_t timestamp;  // ms
};
struct PlaybackAudioFrame {
  uint32_t codec;  // MediaCodecId, 101 16-bit PCM
  uint32_t sampleRate;
  uint32_t bitsPerSample;
  uint32_t channels;  // 0 mono
  uint8_t* data;
  uint32_t size;
  uint64_t pts;
  uint64_t timestamp;  // ms
};
int zubo_ipc_playback_send_finish(int session);
int zubo_ipc_playback_send_video_frame(int session, PlaybackVideoFrame* frame);
int zubo_ipc_playback_send_audio_frame(int session, PlaybackAudioFrame* frame);

// G.711 to 16-bit PCM (law 1 mu-law); *outLen in bytes. -1 for a null buffer.
int zubo_g711_decode(int law, const uint8_t* in, uint32_t count, uint8_t* out, uint32_t* outLen);

// ---- Cloud storage, video messages, SD stream storage ------------------------

using AesHookInitFn = int (*)();
using AesHookEncryptFn = int (*)(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* outLen,
                                 const uint8_t* key, const uint8_t* iv);
using AesHookDecryptFn = int (*)(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* outLen,
                                 const uint8_t* key, const uint8_t* iv);
using AesHookUninitFn = void (*)();

struct CloudStorageAesHooks {
  AesHookInitFn init;
  AesHookEncryptFn encrypt;
  AesHookDecryptFn decrypt;  // not set by this application
  AesHookUninitFn uninit;
};

int zubo_ipc_cloud_storage_init(const IpcMediaInfo* media, const CloudStorageAesHooks* hooks);
// AES-128-CBC with PKCS#7 padding; out must hold len + 16 bytes. -2 for a
// missing argument or a refused key.
int OpensslAES_CBC128_encrypt(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* outLen,
                              const uint8_t* key, const uint8_t* iv);
int OpensslAES_CBC128_decrypt(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* outLen,
                              const uint8_t* key, const uint8_t* iv);

// Doorbell video-message service (type, seconds).
int zubo_ipc_video_msg_init(const IpcMediaInfo* media, int type, int seconds);
int zubo_ipc_doorbell_record_start(const char* picture, int size);

// One recorded SD event: its "eventType" and its span in POSIX seconds.
struct ss_event_t {
  uint32_t type;
  uint32_t start;
  uint32_t end;
};
static_assert(sizeof(ss_event_t) == 12);

// SD stream-storage controls (the stream storage is never started here).
int zubo_ipc_ss_set_write_mode(int mode);
int zubo_ipc_ss_pb_set_status(int session, int status);
int zubo_ipc_ss_pb_stop(int session);
int zubo_ipc_ss_pb_stop_all();
int zubo_ipc_ss_donwload_pre(int session, const ss_event_t* event);
int zubo_ipc_ss_download_set_status(int session, int status);
