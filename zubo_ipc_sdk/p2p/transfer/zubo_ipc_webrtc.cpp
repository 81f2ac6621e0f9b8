// WebRTC camera sessions: slots, session threads, media packing, control messages
// and the offer check.
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_webrtc.h"

#include <cjson/cJSON.h>
#include <mbedtls/base64.h>
#include <mbedtls/md.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>

#include "p2p/src/zubo_rtc.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_ipc_sdk/moto_mqtt/moto_mqtt.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_g711.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_transfer.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"
#include "zubo_ipc_sdk/skill/ipc_skill.h"

// Static storage, so before any init call the callbacks and hooks are null, private mode is off
// and every slot reads as free.
ipc_webrtc_t g_ipc_webrtc;

namespace {

constexpr char kModuleName[] = "webrtc";
constexpr size_t kThreadStack = 1024 * 1024;
constexpr int kWebrtcSkill = 3;
constexpr uint32_t kNoVideoSleepUs = 10000;
constexpr uint32_t kFrameSleepUs = 10;
constexpr size_t kDigestSize = 32;
// 32 digest bytes make ten full groups of three plus two bytes, so 11 groups of four characters:
// 44 characters, the last one '=' padding.
constexpr size_t kTextSize = 45;  // 44 Base64 characters and the terminator

// Key and message are measured with strlen, so both must be terminated and end at their first zero
// byte; any failed mbedtls step gives -1, and text is only written once the HMAC is complete.
int hmac_sha256_base64(const char* key, const char* message, char text[kTextSize]) {
  uint8_t digest[kDigestSize];
  mbedtls_md_context_t ctx;
  mbedtls_md_init(&ctx);
  int rc = mbedtls_md_setup(&ctx, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
  if (rc != 0) {
    printf("mbedtls_md_setup returned -0x%04x\n", static_cast<unsigned>(-rc));
    mbedtls_md_free(&ctx);
    return -1;
  }
  rc = mbedtls_md_hmac_starts(&ctx, reinterpret_cast<const unsigned char*>(key), strlen(key));
  if (rc == 0) rc = mbedtls_md_hmac_update(&ctx, reinterpret_cast<const unsigned char*>(message), strlen(message));
  if (rc == 0) rc = mbedtls_md_hmac_finish(&ctx, digest);
  mbedtls_md_free(&ctx);
  size_t written = 0;
  if (rc == 0) {
    rc = mbedtls_base64_encode(reinterpret_cast<unsigned char*>(text), kTextSize, &written, digest, kDigestSize);
  }
  return rc == 0 ? 0 : -1;
}

// Each slot reads the ring buffer as its own user, so each keeps its own read position: slot 2
// reads as user 12, apart from the P2P users 5..9.
int user_of(const ipc_webrtc_session_t* s) { return IPC_WEBRTC_RING_USER + s->index; }

// Raises an application event; -1 without a callback.
int raise_event(p2p_transfer_event_e event, void* args) {
  // The callback is read once, so a concurrent change cannot be seen half-way between the null
  // test and the call.
  const P2pEventCb cb = g_ipc_webrtc.event_cb;
  return cb != nullptr ? cb(event, args) : -1;
}

void raise_video_stop() {
  TransferEventVideo args{10, 2};
  raise_event(TRANS_LIVE_VIDEO_STOP, &args);
}

// Gives the slot back, cleared; from then on it may be claimed again.
void release_slot(ipc_webrtc_session_t* s) {
  // Runs under slot_mutex so a lookup or claim never sees a half-cleared slot; in_use is cleared
  // last because zubo_ipc_webrtc_alive_cnt reads it without the lock.
  std::lock_guard lock(g_ipc_webrtc.slot_mutex);
  s->running = 0;
  s->video_started = 0;
  s->audio_started = 0;
  s->video_channel = 0;
  s->mic = 0;
  s->speaker = 0;
  s->video = 0;
  memset(s->session_id, 0, sizeof s->session_id);
  s->handle = 0;
  s->key_frame_sent = 0;
  s->in_use = 0;
}

// Talk-back: one read of the peer's audio into the application's callback; the
// bytes received (0 for none or an error).
int read_talkback(ipc_webrtc_session_t* s) {
  // One read takes at most IPC_WEBRTC_TALK_BUF bytes; the audio is handed on as 8 kHz mono G.711
  // mu-law whatever the peer sent.
  uint8_t buf[IPC_WEBRTC_TALK_BUF] = {};
  rtc_frame_t frame{};
  frame.data = buf;
  frame.capacity = sizeof buf;
  const int rc = zubo_p2p_rtc_recv_frame(s->handle, &frame);
  const P2pTalkAudioCb cb = g_ipc_webrtc.talk_cb;
  // Without a callback the frame is still read off the session and thrown away, so talk-back never
  // piles up in the library.
  if (rc < 0 || cb == nullptr) return 0;
  if (frame.length <= 0) return 0;
  TalkAudioFrame talk{MEDIA_CODEC_AUDIO_G711U, 8000, 16, 1, buf, static_cast<uint32_t>(frame.length)};
  cb(&talk, 2);
  return frame.length;
}

// The speaker is read while this session holds it; a short first read is followed
// by more reads in the same turn, so small packets do not fall behind.
void serve_talkback(ipc_webrtc_session_t* s) {
  // Only the session whose index holds the unit's speaker reads talk-back, and only while its own
  // speaker flag is set.
  if (s->speaker.load() == 0 || g_ipc_webrtc.speaker_on.load() == 0 ||
      g_ipc_webrtc.speaker_index.load() != s->index) {
    return;
  }
  const int first = read_talkback(s);
  int more = 0;
  // Example: a first read of 80 bytes brings three more reads, a first read of 120 bytes one more,
  // and 0 or over 160 bytes none.
  if (first >= 1 && first <= 80) {
    more = 3;
  } else if (first >= 81 && first <= 160) {
    more = 1;
  }
  for (int i = 0; i < more; ++i) read_talkback(s);
}

// Takes the speaker back from an ending session that holds it.
void release_speaker(ipc_webrtc_session_t* s) {
  MutexGuard guard(g_ipc_webrtc.speaker_mutex);
  // Unlike a stop request, the speaker is marked free whatever the stop event returns, so an
  // ending session never keeps it.
  if (g_ipc_webrtc.speaker_on.load() == 0 || g_ipc_webrtc.speaker_index.load() != s->index) return;
  TransferEventSession args{2};
  const int rc = raise_event(TRANS_SPEAKER_STOP, &args);
  g_ipc_webrtc.speaker_on = 0;
  PR_DEBUG("rtc close,TRANS_SPEAKER_STOP return %d\n", rc);
}

void end_session(ipc_webrtc_session_t* s) {
  // running is cleared first so webRtc_set_audio, which checks it, refuses to give the speaker to
  // this ending session; the slot is released only after the RTC handle is closed, so a new claim
  // cannot meet the old handle.
  s->running = 0;
  release_speaker(s);
  zubo_p2p_rtc_close(s->handle, IPC_WEBRTC_CLOSE_REASON);
  if (g_ipc_webrtc.hooks.stopped != nullptr) g_ipc_webrtc.hooks.stopped(g_ipc_webrtc.hooks.user, 0, 0);
  release_slot(s);
  raise_video_stop();
  PR_DEBUG("end___\n");
}

// Copies a text member into out, cut to its size; false when it is missing or not text.
bool copy_text(const cJSON* obj, const char* name, char* out, size_t size) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  if (!cJSON_IsString(item)) return false;
  // snprintf cuts a longer value to size - 1 characters and always terminates out.
  snprintf(out, size, "%s", item->valuestring);
  return true;
}

const char* text_of(const cJSON* obj, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// The answer to a control message, published on the sender's module topic.
void publish_answer(const cJSON* header, int result) {
  // The answer swaps "from" and "to" of the request and copies "sessionId" as "sessionid";
  // zubo_ipc_webrtc_parse has already checked that every header field read here is text.
  cJSON* root = cJSON_CreateObject();
  cJSON* h = cJSON_AddObjectToObject(root, "header");
  cJSON_AddStringToObject(h, "from", text_of(header, "to"));
  cJSON_AddStringToObject(h, "to", text_of(header, "from"));
  cJSON_AddStringToObject(h, "type", text_of(header, "type"));
  cJSON_AddStringToObject(h, "sessionid", text_of(header, "sessionId"));
  cJSON_AddStringToObject(h, "sub_dev_id", text_of(header, "sub_dev_id"));
  cJSON_AddStringToObject(h, "moto_id", text_of(header, "moto_id"));
  cJSON_AddStringToObject(h, "tid", text_of(header, "tid"));
  cJSON_AddNumberToObject(cJSON_AddObjectToObject(root, "msg"), "resCode", result);
  char* text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  if (text == nullptr) return;
  // Answers over IPC_WEBRTC_ANSWER_MAX characters are only logged, never published.
  if (strlen(text) > static_cast<size_t>(IPC_WEBRTC_ANSWER_MAX)) {
    PR_ERR("answer of %zu characters not sent", strlen(text));
  } else {
    moto_mqtt_t* moto = GetMotoMqttInstance();
    moto->ops.MotoPublishMqttMsg(text_of(header, "moto_id"), IPC_WEBRTC_MQTT_PROTOCOL, text);
  }
  cJSON_free(text);
}

}  // namespace

int zubo_ipc_webrtc_audio_init(P2pTalkAudioCb talk_cb, P2pEventCb event_cb, const IpcMediaInfo* media) {
  g_ipc_webrtc.talk_cb = talk_cb;
  g_ipc_webrtc.event_cb = event_cb;
  // Callbacks and media are stored before the checks below, so they stay set even when this
  // returns -1.
  if (media != nullptr) g_ipc_webrtc.media = *media;
  PR_DEBUG("--audio-:%d,format:%d", g_ipc_webrtc.media.audio_sample[E_CHANNEL_AUDIO],
           g_ipc_webrtc.media.audio_codec[E_CHANNEL_AUDIO]);
  PR_DEBUG("end___ audiocbk_hdl(%p)\n", reinterpret_cast<void*>(talk_cb));
  moto_mqtt_t* moto = GetMotoMqttInstance();
  if (moto == nullptr) return -1;
  // The speaker mutex is made on the first call only; later calls reuse it.
  if (g_ipc_webrtc.speaker_mutex == nullptr && CreateMutexAndInit(&g_ipc_webrtc.speaker_mutex) != 0) {
    PR_ERR("CreateMutexAndInit failed\n");
    return -1;
  }
  // From here on every module-channel message for "webrtc" goes to zubo_ipc_webrtc_parse; the
  // result is that of the registration.
  return moto->ops.MotoModuleRegist(kModuleName, zubo_ipc_webrtc_parse);
}

int zubo_ipc_webrtc_create_session(int handle, const char* session_id) {
  PR_DEBUG("begin___, id: %d\n", handle);
  // Private mode refuses new sessions; zubo_ipc_webrtc_set_private_mode also stops the running
  // ones.
  if (g_ipc_webrtc.private_mode.load() != 0) {
    PR_DEBUG("end___,id: %d, in private mode!", handle);
    return -1;
  }
  // The lock is held across the claim and the thread start, so a new session thread that looks up
  // its id blocks until the slot is fully set up.
  std::lock_guard lock(g_ipc_webrtc.slot_mutex);
  ipc_webrtc_session_t* s = nullptr;
  for (ipc_webrtc_session_t& slot : g_ipc_webrtc.sessions) {
    if (slot.in_use.load() == 0) {
      s = &slot;
      break;
    }
  }
  if (s == nullptr) return -1;
  // The slot's position in the array: the third slot gets index 2.
  s->index = static_cast<uint8_t>(s - g_ipc_webrtc.sessions);
  s->video_channel = 1;
  s->handle = handle;
  snprintf(s->session_id, sizeof s->session_id, "%s", session_id != nullptr ? session_id : "");
  s->key_frame_sent = 0;
  s->video_started = 0;
  s->audio_started = 0;
  s->in_use = 1;
  s->running = 1;  // a stop from now on reaches the thread
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStack);
  // Detached: nobody joins the thread, so it releases its own slot through end_session when it
  // ends.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  const int rc = pthread_create(&s->thread, &attr, zubo_ipc_webrtc_session_proc, s);
  pthread_attr_destroy(&attr);
  // On a failed start the slot is given back here, still under the lock, so it is free for the
  // next claim.
  if (rc != 0) {
    PR_ERR("session thread not started: %d", rc);
    s->running = 0;
    memset(s->session_id, 0, sizeof s->session_id);
    s->in_use = 0;
    return -1;
  }
  PR_DEBUG("end___, index: %d, channel: %d ,sessionid:%s\n", s->index, s->video_channel.load(), s->session_id);
  return 0;
}

void* zubo_ipc_webrtc_session_proc(void* arg) {
  auto* s = static_cast<ipc_webrtc_session_t*>(arg);
  PR_DEBUG("begin___, (%d)\n", s->handle);
  char name[16];
  snprintf(name, sizeof name, "sess%d", s->handle);
  pthread_setname_np(pthread_self(), name);
  const ipc_webrtc_hooks_t& hooks = g_ipc_webrtc.hooks;
  // A refusal still goes through end_session, which closes the RTC handle and frees the slot.
  if (hooks.start_query != nullptr && hooks.start_query(hooks.user, 0, 0) != 0) {
    PR_DEBUG("end___, no need to start webrtc server!\n");
    end_session(s);
    return nullptr;
  }
  // The session asks for the unit's speaker at once; if another WebRTC session or a P2P phone
  // holds it, speaker goes back to 0 and talk-back is not read.
  s->speaker = 1;
  ipc_webrtc_ctrl_t ctrl{};
  snprintf(ctrl.session_id, sizeof ctrl.session_id, "%s", s->session_id);
  ctrl.value = 1;
  if (webRtc_set_audio(&ctrl, &g_ipc_webrtc) != 0) s->speaker = 0;
  // Ends when zubo_ipc_webrtc_stop or private mode clears running, or when a send fails with -2;
  // with no video frame it sleeps 10 ms, otherwise only 10 µs.
  while (s->running.load() == 1) {
    if (zubo_ipc_webrtc_pack_audio(s) == -2) break;
    const int video = zubo_ipc_webrtc_pack_video(s);
    if (video == -2) break;
    serve_talkback(s);
    usleep(video == -1 ? kNoVideoSleepUs : kFrameSleepUs);
  }
  end_session(s);
  return nullptr;
}

int zubo_ipc_webrtc_convert_audio(int codec, int sample_rate, const uint8_t* in, uint32_t len, uint8_t* out) {
  uint32_t n = 0;
  if (codec == MEDIA_CODEC_AUDIO_PCM) {
    if (sample_rate != 8000 && sample_rate != 16000) {
      PR_ERR("sample not support(%d)", sample_rate);
      return -1;
    }
    // G.711 gives one byte per 16-bit sample at 8 kHz and a quarter at 16 kHz: 3200 bytes at 16
    // kHz need 800, but 6400 bytes at 8 kHz need 3200 and are dropped.
    const uint32_t need = sample_rate == 8000 ? len / 2 : len / 4;
    if (need > static_cast<uint32_t>(IPC_WEBRTC_AUDIO_BUF)) {
      PR_ERR("audio frame of %u bytes does not fit, dropped", len);
      return -1;
    }
    const int rc = sample_rate == 8000 ? zubo_g711_encode(1, in, len, out, &n) : zubo_g711_encode_16K(1, in, len, out, &n);
    return rc == 0 ? static_cast<int>(n) : -1;
  }
  if (codec == MEDIA_CODEC_AUDIO_G711U) {
    if (len > static_cast<uint32_t>(IPC_WEBRTC_AUDIO_BUF)) {
      PR_ERR("audio frame of %u bytes does not fit, dropped", len);
      return -1;
    }
    memcpy(out, in, len);
    return static_cast<int>(len);
  }
  return IPC_WEBRTC_AUDIO_BUF;  // an unknown codec is sent as silence of the buffer's length
}

int zubo_ipc_webrtc_pack_audio(ipc_webrtc_session_t* s) {
  // Audio waits until the first SPS has gone out, so the peer gets video setup before any audio.
  if (s->key_frame_sent == 0) return 0;
  const int user = user_of(s);
  ring_buffer_node_t* node = zubo_ipc_ring_buffer_get_audio_frame(E_CHANNEL_AUDIO, user, 0);
  if (s->audio_started == 0) {
    s->audio_started = 1;
    PR_DEBUG("get first audio, channel(%d)\n", s->index);
    if (node != nullptr) PR_DEBUG("first audio pts(%llu)\n", static_cast<unsigned long long>(node->pts));
  }
  if (node == nullptr || node->size == 0) return -1;
  uint8_t out[IPC_WEBRTC_AUDIO_BUF] = {};
  const int n = zubo_ipc_webrtc_convert_audio(g_ipc_webrtc.media.audio_codec[E_CHANNEL_AUDIO],
                                              g_ipc_webrtc.media.audio_sample[E_CHANNEL_AUDIO], node->data, node->size,
                                              out);
  const uint64_t pts = node->pts;
  const uint64_t timestamp = node->timestamp;
  // The frame data was already converted, so an overwritten frame is thrown away here; unlike
  // video, audio just goes on with the next frame.
  if (zubo_ipc_ring_buffer_frame_intact(E_CHANNEL_AUDIO, user) == 0) return 0;  // overwritten while read
  if (n < 0) return 0;
  rtc_frame_t frame{out, 0, n, pts, timestamp, 0};
  const int rc = zubo_p2p_rtc_send_frame(s->handle, &frame);
  if (rc < 0) {
    PR_DEBUG("send audio frame failed, ret = %d\n", rc);
    return -2;
  }
  return rc;
}

int zubo_ipc_webrtc_pack_video(ipc_webrtc_session_t* s) {
  const int channel = s->video_channel.load() == 1 ? E_CHANNEL_VIDEO_SUB : E_CHANNEL_VIDEO;
  const int user = user_of(s);
  ring_buffer_node_t* node = nullptr;
  if (s->video_started.load() == 0) {
    // The first read of a stream, and any read after video_started is cleared, goes through the
    // pre-frame lookup instead of the next frame.
    node = zubo_ipc_ring_buffer_get_pre_video_frame(channel, user, 1);
    s->video_started = 1;
    if (channel == E_CHANNEL_VIDEO_SUB) {
      PR_DEBUG("get second video, channel(%d)", s->index);
    } else {
      PR_DEBUG("get first video, channel(%d)", s->index);
    }
  } else {
    node = zubo_ipc_ring_buffer_get_video_frame(channel, user, 0);
  }
  if (node == nullptr || node->size == 0) return -1;
  const uint32_t len = node->size;
  // The buffer grows to at least the ring buffer's largest frame, so later frames seldom
  // reallocate; it never shrinks.
  if (s->frame.size() < len) s->frame.resize(std::max<size_t>(len, zubo_ipc_ring_buffer_get_max_frame_size()));
  memcpy(s->frame.data(), node->data, len);
  const uint64_t pts = node->pts;
  const uint64_t timestamp = node->timestamp;
  if (zubo_ipc_ring_buffer_frame_intact(channel, user) == 0) {
    s->video_started = 0;  // overwritten while copied: start again at a key frame
    return 0;
  }
  const uint8_t* data = s->frame.data();
  if (len <= 4) {
    PR_DEBUG("data len too short %d", len);
    return 0;
  }
  // A bad start code is only logged; the frame is still read as H.264 with its NAL header in byte
  // 4.
  if (data[0] != 0 || data[1] != 0 || data[2] != 0 || data[3] != 1) {
    PR_DEBUG("nalu header error, %d %d %d %d", data[0], data[1], data[2], data[3]);
  }
  // Low five bits of the H.264 NAL header: 0x67 gives 7 (SPS) and 0x41 gives 1; SPS, PPS (8) and
  // IDR (5) frames are sent with 2, all others with 1.
  const int nal = data[4] & 0x1F;
  if (s->key_frame_sent == 0) {
    // Until an SPS has been sent every frame is skipped, so the peer starts decoding at a full key
    // frame.
    if (nal != 7) return 0;
    s->key_frame_sent = 1;
    PR_DEBUG("video get sps pps info...\n");
  }
  rtc_frame_t frame{s->frame.data(), 0, static_cast<int32_t>(len), pts, timestamp,
                    nal == 5 || nal == 7 || nal == 8 ? 2 : 1};
  const int rc = zubo_p2p_rtc_send_frame(s->handle, &frame);
  if (rc < 0) {
    PR_DEBUG("send video frame failed, ret = %d\n", rc);
    return -2;
  }
  return rc;
}

int __webRtc_sessionId_2_channel(const char* session_id) {
  if (session_id == nullptr || session_id[0] == '\0') {
    PR_ERR("sessionId is error\n");
    return -1;
  }
  // The lookup compares at most the 64 characters of session_id and returns the first in-use
  // match.
  std::lock_guard lock(g_ipc_webrtc.slot_mutex);
  for (const ipc_webrtc_session_t& s : g_ipc_webrtc.sessions) {
    if (s.in_use.load() == 0) continue;
    PR_ERR("sessionId is %s\n", s.session_id);
    if (strncmp(s.session_id, session_id, sizeof s.session_id) == 0) return s.index;
  }
  return -1;
}

int webRtc_set_audio(const ipc_webrtc_ctrl_t* ctrl, ipc_webrtc_t* module) {
  const int ch = __webRtc_sessionId_2_channel(ctrl->session_id);
  if (ch < 0) return -1;
  MutexGuard guard(module->speaker_mutex);
  TransferEventSession args{2};
  // Start: 0 when this session already holds the speaker; -1 when another holds it, the session is
  // ending, a P2P phone talks or the application refuses.
  if (ctrl->value == 1) {
    if (module->speaker_on.load() != 0) {
      if (module->speaker_index.load() == ch) {
        PR_ERR("audio is already start, do not need restart\n");
        return 0;
      }
      PR_ERR("audio is start，start failed \n");
      return -1;
    }
    // An ending session takes no speaker (it would never give it back).
    if (module->sessions[ch].running.load() != 1) return -1;
    // One speaker for the unit: a P2P phone talks now.
    if (p2p_transfer()->speaker_started.load() != 0) {
      PR_ERR("speaker held by a P2P session");
      return -1;
    }
    const int rc = raise_event(TRANS_SPEAKER_START, &args);
    if (rc != 0) {
      PR_ERR("speak set failed! %d\n", rc);
      return -1;
    }
    module->speaker_index = ch;
    module->speaker_on = 1;
    PR_DEBUG("TRANS_SPEAKER_START channel:%d return %d\n", ch, rc);
    return 0;
  }
  // Stop: only the session that held the speaker last may stop it; speaker_index keeps that
  // session after a stop, so a second stop from it returns 0.
  if (module->speaker_index.load() != ch) {
    PR_ERR("speaker channel not match [%d] [%d]，audio stop failed\n", module->speaker_index.load(), ch);
    return -1;
  }
  if (module->speaker_on.load() == 0) return 0;  // nothing to stop: another talker keeps the speaker
  const int rc = raise_event(TRANS_SPEAKER_STOP, &args);
  if (rc != 0) {
    PR_ERR("speak set failed! %d\n", rc);
    return -1;
  }
  module->speaker_on = 0;
  PR_DEBUG("TRANS_SPEAKER_STOP channel:%d return %d\n", ch, rc);
  return 0;
}

int webRtc_set_callback(const ipc_webrtc_ctrl_t* ctrl) {
  const int ch = __webRtc_sessionId_2_channel(ctrl->session_id);
  PR_DEBUG("webRtc_set_callback:session_id:%s,ch:%d,%s is %d\n", ctrl->session_id, ch, ctrl->cmd, ctrl->value);
  if (ch < 0) return -1;
  ipc_webrtc_session_t& s = g_ipc_webrtc.sessions[ch];
  // The value is taken as unsigned: a message value of -1 becomes 255.
  const uint8_t value = static_cast<uint8_t>(ctrl->value);
  if (strncmp(ctrl->cmd, "resolution", sizeof ctrl->cmd) == 0) {
    // For "resolution" 1 picks the sub stream and any other value the main stream.
    if (value != s.video_channel.load()) s.video_started = 0;  // the next read starts on the new stream
    s.video_channel = value;
    return 0;
  }
  if (strcmp(ctrl->cmd, "mic") == 0) {
    s.mic = value;
    return 0;
  }
  if (strcmp(ctrl->cmd, "video") == 0) {
    s.video = value;
    return 0;
  }
  if (strcmp(ctrl->cmd, "speaker") == 0) {
    s.speaker = value;
    return webRtc_set_audio(ctrl, &g_ipc_webrtc);
  }
  // Unknown commands are accepted and answered with 0.
  return 0;
}

int zubo_ipc_webrtc_parse(cJSON* msg) {
  if (msg == nullptr) {
    PR_ERR("null mqtt message");
    return -1;
  }
  const cJSON* header = cJSON_GetObjectItemCaseSensitive(msg, "header");
  const cJSON* body = cJSON_GetObjectItemCaseSensitive(msg, "msg");
  if (header == nullptr || body == nullptr) {
    PR_ERR("No header or msg in message");
    return -1;
  }
  // All seven header fields must be text, or the message is dropped unanswered.
  for (const char* name : {"type", "from", "to", "sessionId", "moto_id", "tid", "sub_dev_id"}) {
    if (text_of(header, name) == nullptr) return -1;
  }
  const cJSON* value = cJSON_GetObjectItemCaseSensitive(body, "cmdValue");
  if (!cJSON_IsNumber(value)) return -1;
  ipc_webrtc_ctrl_t ctrl{};
  copy_text(header, "tid", ctrl.tid, sizeof ctrl.tid);
  copy_text(header, "sub_dev_id", ctrl.sub_dev_id, sizeof ctrl.sub_dev_id);
  copy_text(header, "sessionId", ctrl.session_id, sizeof ctrl.session_id);
  // The header's "type" is the command name.
  copy_text(header, "type", ctrl.cmd, sizeof ctrl.cmd);
  // Only the low byte is kept: 257 becomes 1.
  ctrl.value = static_cast<int8_t>(static_cast<uint8_t>(value->valueint & 0xFF));
  const int result = webRtc_set_callback(&ctrl);
  publish_answer(header, result);
  return result;
}

int zubo_ipc_webrtc_alive_cnt(int* out) {
  if (out == nullptr) {
    PR_ERR("input param error");
    return -2;
  }
  int n = 0;
  // Counted without slot_mutex, so the count can change while it is read.
  for (const ipc_webrtc_session_t& s : g_ipc_webrtc.sessions) n += s.in_use.load() != 0 ? 1 : 0;
  *out = n;
  return 0;
}

int zubo_ipc_webrtc_set_private_mode(int flag) {
  // Sessions are stopped only when private mode is entered; leaving it just allows new ones.
  g_ipc_webrtc.private_mode = static_cast<uint8_t>(flag != 0 ? 1 : 0);
  if (flag != 0) zubo_ipc_webrtc_stop();
  return 0;
}

int zubo_ipc_webrtc_stop() {
  PR_DEBUG("begin___\n");
  for (ipc_webrtc_session_t& s : g_ipc_webrtc.sessions) {
    uint8_t running = 1;
    // Only a running 1 is turned to 0, and nothing waits: each thread ends at its next loop check
    // and frees its own slot.
    s.running.compare_exchange_strong(running, 0);
  }
  PR_DEBUG("end___\n");
  return 0;
}

int zubo_ipc_webrtc_init(const ipc_webrtc_hooks_t* hooks) {
  PR_DEBUG("begin___\n");
  // A null pointer clears all hooks, so start_query and stopped are then never called.
  g_ipc_webrtc.hooks = hooks != nullptr ? *hooks : ipc_webrtc_hooks_t{};
  const int32_t skill = kWebrtcSkill;
  zubo_ipc_skill_enable(IPC_SKILL_WEBRTC, &skill);
  PR_DEBUG("end___\n");
  return 0;
}

int zubo_ipc_webrtc_speaker_busy() { return g_ipc_webrtc.speaker_on.load() != 0 ? 1 : 0; }

int __webrtc_auth_check(const char* key, const char* message, const char* expected, int expected_len) {
  if (key == nullptr || message == nullptr || expected == nullptr) return -1;
  char text[kTextSize] = {};
  if (hmac_sha256_base64(key, message, text) != 0) return -1;
  const size_t len = strlen(text);
  int ret = -1;
  // The length must match the 44 computed characters; the loop then visits every character
  // whatever the differences, so expected must hold at least that many readable bytes.
  if (expected_len >= 0 && static_cast<size_t>(expected_len) == len) {
    unsigned char diff = 0;
    for (size_t i = 0; i < len; ++i) diff |= static_cast<unsigned char>(text[i] ^ expected[i]);
    ret = diff == 0 ? 0 : -1;
  }
  printf("ret: %d\n", ret);
  return ret;
}
