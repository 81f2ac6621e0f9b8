#pragma once
// Cloud streamer: on a request of the cloud (module "wg" of the module MQTT
// channel) it connects to a cloud media gateway, authenticates, and sends the
// wanted live streams from the ring buffer (user 15), encrypted under the cloud
// media key and signed; the gateway's talk-back audio and speaker switch go to
// the application's P2P callbacks. One process-wide streamer, one thread
// ("streamer") that alone owns the connection and the session state; other
// threads only post requests.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "zubo_ipc_sdk/zubo_ipc_api.h"

struct cJSON;
struct Encryptor;
struct Packager;
struct moto_mqtt_t;

enum TStreamerState : uint32_t {
  TSTREAMER_IDLE = 0,
  TSTREAMER_CONNECT = 1,
  TSTREAMER_DISCONNECT = 2,
  TSTREAMER_CONNECTED = 3,    // authentication request due
  TSTREAMER_GW_VERIFIED = 4,  // authentication answer due
  TSTREAMER_WAITING = 5,      // for the gateway
  TSTREAMER_STREAMING = 6,
};

enum TStreamerRequest : uint32_t {
  TSTREAMER_REQ_NONE = 0,
  TSTREAMER_REQ_NEW = 1,
  TSTREAMER_REQ_STOP = 2,
};

// Wanted streams.
enum TStreamerStreamBit : uint32_t {
  TSTREAMER_STREAM_AUDIO = 1,  // channel 9
  TSTREAMER_STREAM_MAIN = 2,   // channel 0
  TSTREAMER_STREAM_SUB = 4,    // channel 1
  TSTREAMER_STREAM_THIRD = 8,  // channel 2
};

inline constexpr int TSTREAMER_HOST_MAX = 255;
inline constexpr int TSTREAMER_FIELD_MAX = 32;  // user name, password, session id, key MD5
inline constexpr int TSTREAMER_DEV_ID_MAX = 25;
inline constexpr int TSTREAMER_HMAC_KEY_LEN = 16;
inline constexpr int TSTREAMER_ERR_BUSY = -938;

struct TStreamerOps {
  int (*SetMediaSetting)(const IpcMediaInfo* media);
  int (*FillCloudGwSkills)();
  int (*SetGatewayAddress)(const char* host, uint32_t port);
  int (*StartStreaming)();
  int (*StopStreaming)();
  int (*PauseStreaming)();
  int (*ResumeStreaming)();
  int (*RegisterCallBack)(P2pEventCb event, P2pTalkAudioCb audio);
  int (*SendMqttMessage)(const char* json);
};

// A gateway session as the cloud asked for it.
struct TStreamerSession {
  char host[TSTREAMER_HOST_MAX + 1];
  uint32_t port;
  char user[TSTREAMER_FIELD_MAX + 1];
  char password[TSTREAMER_FIELD_MAX + 1];
  char sessionId[TSTREAMER_FIELD_MAX + 1];
  uint32_t streamType;
};

struct TStreamer {
  std::atomic<uint32_t> inited;
  std::atomic<uint32_t> paused;
  std::atomic<uint32_t> state;  // TStreamerState; written by the streamer thread only
  Encryptor* encryptor;
  Packager* packager;
  moto_mqtt_t* moto;
  TStreamerOps ops;

  // Posted by other threads, taken by the streamer thread; under the mutex.
  std::mutex mutex;
  uint32_t request;            // TStreamerRequest
  TStreamerSession pending;    // of the last accepted request; its session id is the current one
  char keyMd5[TSTREAMER_FIELD_MAX + 1];
  char motoId[16 + 1];
  char host[TSTREAMER_HOST_MAX + 1];  // SetGatewayAddress
  uint32_t port;
  P2pEventCb eventCb;
  P2pTalkAudioCb audioCb;
  IpcMediaInfo media;
};

// The streamer, made on the first call (buffers, channel registration, thread);
// null when that fails.
TStreamer* GetTStreamerInstance();
// The module "wg" receiver: 0, or -2 for a message that is refused.
int ProcessMqttMessage(cJSON* msg);
// *count: 1 while a gateway session is in progress, else 0. Returns 0.
int GetStreamingSessionNum(uint32_t* count);
