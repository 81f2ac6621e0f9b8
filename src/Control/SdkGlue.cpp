/*
 * Connects the application to the IPC SDK. The ring buffers, P2P transfer, cloud storage and video
 * messages are all set up from gIpcMediaInfo, so SetMediaInfoDefaults must run first. Ring-buffer
 * and P2P setup each run at most once, guarded by atomic flags. Phone talk audio arrives through
 * P2pTalkAudioCallback, is decoded from G.711 mu-law and sent to the audio output. The SDK's
 * network and restart callbacks set the MQTT online flag and reboot the system.
 */
#include "src/Control/SdkGlue.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "src/Control/Gpio.h"
#include "src/Control/LedThread.h"
#include "src/Control/SystemReboot.h"
#include "src/Media/audio.h"

IpcMediaInfo gIpcMediaInfo{};

namespace {

constexpr int kTalkCodec = MEDIA_CODEC_AUDIO_G711U;
constexpr int kTalkSampleRate = 8000;
constexpr int kTalkDataBits = 16;
constexpr int kTalkChannels = 0;  // mono
constexpr uint8_t kNetMqttOnline = 7;
constexpr uint8_t kNetMqttOffline = 12;
constexpr int kVideoMessageType = 0;
constexpr int kVideoMessageSeconds = 10;
constexpr int kG711MuLaw = 1;

std::atomic<int32_t> OnlineFlag{0};  // set by the first MQTT-online status, never cleared
std::atomic<bool> gRingBuffersInited{false};
std::atomic<bool> gP2pInited{false};

void P2pNullCallback() {}

int AesHookInit() { return 0; }
void AesHookUninit() {}

// Cloud recording calls the init slot and encrypts through slot 1.
const CloudStorageAesHooks kCloudStorageAesHooks{AesHookInit, OpensslAES_CBC128_encrypt, nullptr, AesHookUninit};

}  // namespace

void SetMediaInfoDefaults() {
  IpcMediaInfo& m = gIpcMediaInfo;
  // Value-initialising the whole struct first leaves every channel not set below disabled.
  m = IpcMediaInfo{};
  struct Video {
    int channel, bitrate, width, height;
  };
  // Main stream is 1280x720 at 1024 and sub stream 640x360 at 512. A GOP of 25 at 25 fps gives one
  // key frame per second, on the 90 kHz video clock.
  for (const Video& v : {Video{E_CHANNEL_VIDEO, 1024, 1280, 720}, Video{E_CHANNEL_VIDEO_SUB, 512, 640, 360}}) {
    m.channel_enable[v.channel] = 1;
    m.video_fps[v.channel] = 25;
    m.video_gop[v.channel] = 25;
    m.video_bitrate[v.channel] = v.bitrate;
    m.video_width[v.channel] = v.width;
    m.video_height[v.channel] = v.height;
    m.video_freq[v.channel] = 90000;
    m.video_codec[v.channel] = MEDIA_CODEC_VIDEO_H264;
  }
  m.channel_enable[E_CHANNEL_AUDIO] = 1;
  m.audio_codec[E_CHANNEL_AUDIO] = MEDIA_CODEC_AUDIO_PCM;
  m.audio_fps[E_CHANNEL_AUDIO] = 25;
  m.audio_sample[E_CHANNEL_AUDIO] = 8000;
  m.audio_databits[E_CHANNEL_AUDIO] = 16;
  m.audio_channel[E_CHANNEL_AUDIO] = 0;
}

int InitRingBuffers() {
  // exchange claims the flag on the first call, so later and concurrent calls return 0 at once.
  if (gRingBuffersInited.exchange(true)) {
    std::printf("Dbg:The Ring Buffer Is Already Inited\r");
    return 0;
  }
  const IpcMediaInfo& m = gIpcMediaInfo;
  for (int channel = 0; channel < IPC_CHANNEL_SLOTS; ++channel) {
    std::printf("Dbg:init ring buffer Channel:%d Enable:%d\r\n", channel, m.channel_enable[channel]);
    if (!m.channel_enable[channel]) continue;
    uint32_t bitrate, fps;
    // Slots from E_CHANNEL_AUDIO upward are audio.
    if (channel >= E_CHANNEL_AUDIO) {
      std::printf("Dbg:audio_sample %d, audio_databits %d, audio_fps %d\r\n", m.audio_sample[channel],
                  m.audio_databits[channel], m.audio_fps[channel]);
      // Example: 8000 samples * 16 bits / 1024 = 125.
      bitrate = uint32_t(m.audio_sample[channel]) * uint32_t(m.audio_databits[channel]) / 1024;
      fps = uint32_t(m.audio_fps[channel]);
    } else {
      std::printf("Dbg:video_bitrate %d, video_fps %d\r\n", m.video_bitrate[channel], m.video_fps[channel]);
      bitrate = uint32_t(m.video_bitrate[channel]);
      fps = uint32_t(m.video_fps[channel]);
    }
    const int rc = zubo_ipc_ring_buffer_init(channel, bitrate, fps, 0, nullptr);
    if (rc != 0) {
      std::printf("Err:init ring buffer fails. %d %d\r\n", channel, rc);
      // The first failing channel ends the loop; channels set up before it stay initialised.
      return -3;
    }
    std::printf("Dbg:init ring buffer success. channel:%d\r\n", channel);
  }
  return 0;
}

int PutFrameToRingBuffer(int channel, MediaFrame* frame) {
  // Returns the SDK's code unchanged; failures are only logged.
  const int rc = zubo_ipc_ring_buffer_append_data(channel, frame->data, frame->size, frame->type, frame->pts);
  if (rc != 0) {
    std::printf("Err:Put Frame Fail.%d Channel:%d type:%d size:%u pts:%llu ts:%llu\r\n", rc, channel,
                int(frame->type), frame->size, static_cast<unsigned long long>(frame->pts),
                static_cast<unsigned long long>(frame->timestamp));
  }
  return rc;
}

int InitP2PTransfer(int maxUsers) {
  if (gP2pInited.exchange(true)) {
    std::printf("Dbg:P2P Is Already Inited\r");
    return 0;
  }
  std::printf("Dbg:Init P2P With Max Users:%u\r\n", unsigned(maxUsers));
  P2pTransferInitParam param{};
  param.on_null = P2pNullCallback;
  param.on_talk_audio = P2pTalkAudioCallback;
  param.talk_codec = kTalkCodec;
  param.talk_sample_rate = kTalkSampleRate;
  param.talk_databits = kTalkDataBits;
  param.talk_channel = kTalkChannels;
  param.on_event = __ZUBO_APP_p2p_event_cb;
  param.max_client_num = maxUsers;
  // The media description is copied into the parameters as it stands at this call.
  param.media = gIpcMediaInfo;
  zubo_ipc_tranfser_init(&param);
  return 0;
}

int InitCloudStorage() {
  zubo_ipc_cloud_storage_init(&gIpcMediaInfo, &kCloudStorageAesHooks);
  return 0;
}

int InitVideoMessage() {
  zubo_ipc_video_msg_init(&gIpcMediaInfo, kVideoMessageType, kVideoMessageSeconds);
  return 0;
}

void P2pTalkAudioCallback(TalkAudioFrame* frame, int /*context*/) {
  if (frame == nullptr) return;
  IPC_APP_talk_audio_out(frame->data, frame->size, kTalkSampleRate, kTalkDataBits, kTalkChannels);
}

void IPC_APP_talk_audio_out(const uint8_t* frame, uint32_t size, int /*rate*/, int /*bits*/, int /*channels*/) {
  if (frame == nullptr || size == 0) return;
  // G.711 expands each byte to one 16-bit sample, so twice the input size holds the decoded PCM.
  std::vector<uint8_t> pcm(size_t(size) * 2);
  uint32_t length = 0;
  if (zubo_g711_decode(kG711MuLaw, frame, size, pcm.data(), &length) != 0) return;
  // The length is clamped to the buffer size, so a larger reported length cannot read past it.
  SendFrameToAo(pcm.data(), int(std::min<size_t>(length, pcm.size())));
}

void IPC_APP_set_speaker(int on) {
  std::printf("enable speaker %d \r\n", on);
  SpeakerAmpEnable(on);
}

void IPC_APP_net_status_cb(uint8_t status) {
  std::printf("Dbg:Net status change to:%d\r\n", status);
  // Status 7 raises status event 4 and sets OnlineFlag; 12 and any other code are only logged.
  if (status == kNetMqttOnline) {
    IPC_APP_status_event(4);
    std::printf("Dbg:mqtt is online\r\n\r");
    OnlineFlag = 1;
  } else if (status == kNetMqttOffline) {
    std::printf("Dbg:\r\n----mqtt is offline\r\n\r");
  }
}

// 1 once any MQTT-online status has been seen.
int IsMqttOnline() { return OnlineFlag.load() == 1 ? 1 : 0; }

void IPC_APP_restart_request_cb() {
  std::printf("sdk internal restart request. please restart the ipc\n");
  SystemReboot();
}
