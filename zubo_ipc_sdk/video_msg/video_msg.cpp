/*
 * Records a short clip of recent camera media after a caller starts a message, encrypts its key
 * frames and audio, and hands it with a picture to the event notification service.
 * zubo_ipc_video_msg_init stores the media settings and starts one worker thread.
 * __leave_video_msg allocates the clip and picture buffers under the context mutex and moves the
 * shared state from idle to recording. The thread then reads frames from the ring buffer and feeds
 * them to __append_media_frame, which sets the state to uploading when time or room runs out. The
 * thread then writes the clip head, sends the notification, frees the buffers and returns to idle.
 * g_lifecycle serialises init against uninit, and uninit clears the inited flag and joins the
 * thread.
 */
#include "zubo_ipc_sdk/video_msg/video_msg.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "src/Control/DoorbellMessage.h"
#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_iot_sdk/mqc_app.h"
#include "zubo_ipc_sdk/media_frame_header.h"
#include "zubo_ipc_sdk/skill/ipc_skill.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"
#include "zubo_ipc_sdk/zubo_ipc_mqtt.h"
#include "zubo_ipc_sdk/zubo_ipc_notify.h"

namespace {

// Sleep of the thread while the state is neither recording nor uploading.
constexpr uint32_t kIdleSleepMs = 100;
// Sleep when a pass found neither a video nor an audio node, so the loop does not spin on an empty
// ring.
constexpr uint32_t kNoFrameSleepMs = 10;
constexpr size_t kThreadStack = 1024 * 1024;
// Highest event type __leave_video_msg accepts; anything above it, or negative, gives -2.
constexpr uint32_t kMaxEventType = IPC_EVENT_COUNT - 1;
constexpr int kMaxVideoSeconds = 10;
constexpr int kMaxAudioSeconds = 15;
constexpr uint32_t kAesPad = 16;
// PKCS#7 always adds 1 to 16 bytes, so an encrypted frame is at most 16 bytes longer than its
// input. For example, a 1000-byte frame becomes 1008 bytes, and with its 24-byte header it takes
// 1032 bytes.
constexpr uint32_t kRoom = VIDEO_MSG_FRAME_HEAD_LEN + kAesPad;  // a frame's worst-case growth
// The IV copied into the context for every message; it is also stored in bytes 40..55 of the clip
// head.
constexpr uint8_t kMessageIv[16] = {0x5e, 0x81, 0xc4, 0xa7, 0xf0, 0x2d, 0x9b, 0x36,
                                    0xa1, 0xc8, 0xe4, 0xf0, 0x7b, 0x2d, 0x59, 0x30};

// The cycle is idle, then recording (set by __leave_video_msg), then uploading (set by
// __append_media_frame), then idle again (set by upload_clip).
enum MsgState : uint32_t { kIdle = 0, kRecording = 1, kUploading = 2 };

// The header is copied raw into the clip, so its size must match the 24 bytes the clip format
// gives each frame.
static_assert(sizeof(media_frame_header_t) == VIDEO_MSG_FRAME_HEAD_LEN);

// The single context shared by the API callers and the worker thread.
struct video_msg_ctx_t {
  // Nonzero while the thread should keep looping; the thread tests it at the top of each turn.
  std::atomic<uint32_t> inited{0};
  std::mutex mutex;  // the state changes and the buffers, between a starting caller and the thread
  pthread_t thread{};
  // Tells init whether to start a thread and uninit whether to join one.
  bool threadRunning = false;
  uint8_t* clip = nullptr;
  uint32_t capacity = 0;
  // Once the first frame lands this value includes the 56 reserved head bytes, so a collecting
  // clip never has used == 0.
  uint32_t used = 0;  // 0 while no clip is being collected
  uint8_t* picture = nullptr;
  uint32_t pictureLen = 0;
  uint32_t videoFrames = 0;
  uint32_t seconds = 0;
  uint32_t type = 0;  // video_msg_type_e
  uint32_t eventType = 0;
  IpcMediaInfo media{};
  // Read by the thread without the lock; every write outside the thread's own upload path holds
  // mutex.
  std::atomic<uint32_t> state{kIdle};
  uint64_t startMs = 0;  // monotonic start of the clip
  // 16 random characters plus a terminator. They are made again on each first-pass attempt, so one
  // message's frames all use the same key.
  char key[17] = {};
  uint8_t iv[16] = {};
};

// The one context instance; only one message can be recorded at a time.
video_msg_ctx_t g_ctx;
std::mutex g_lifecycle;  // init against uninit
uint32_t g_waitIFrame = 1;  // P frames are dropped until the clip's first I frame

bool audio_enabled() { return g_ctx.media.channel_enable[E_CHANNEL_AUDIO] != 0; }

// Every caller holds g_ctx.mutex, because __leave_video_msg tests and fills these same pointers
// under it.
void free_buffers() {
  Free(g_ctx.clip);
  g_ctx.clip = nullptr;
  g_ctx.capacity = 0;
  g_ctx.used = 0;
  Free(g_ctx.picture);
  g_ctx.picture = nullptr;
  g_ctx.pictureLen = 0;
}

// Room for (seconds + 1) of the streams the message records; 0 when it does not fit.
uint32_t clip_capacity() {
  // The video bitrate is taken as kbit/s. For example, 2048 kbit/s for 10 seconds gives
  // 2048*1024/8 = 262144 bytes per second, times 11 slices = 2883584 bytes.
  const IpcMediaInfo& m = g_ctx.media;
  const int64_t slices = int64_t{g_ctx.seconds} + 1;
  const int64_t video = int64_t{m.video_bitrate[E_CHANNEL_VIDEO]} * 1024 / 8 * slices;
  // The audio rate is samples times bits divided by 8. For example, 8000 Hz at 16 bits gives 16000
  // bytes per second, times 11 = 176000 bytes. It is 0 when the audio channel is off.
  const int64_t audio =
      audio_enabled()
          ? slices * (int64_t{m.audio_sample[E_CHANNEL_AUDIO]} * m.audio_databits[E_CHANNEL_AUDIO] / 8)
          : 0;
  int64_t total = 0;
  if (g_ctx.type == VIDEO_MSG_AUDIO_VIDEO) total = video + audio;
  if (g_ctx.type == VIDEO_MSG_VIDEO_ONLY) total = video;
  if (g_ctx.type == VIDEO_MSG_AUDIO_ONLY) total = audio;
  // The size is capped at INT_MAX because Malloc takes an int. A result of 0 makes
  // __leave_video_msg fail with -3.
  return total > 0 && total <= INT_MAX ? static_cast<uint32_t>(total) : 0;
}

// The store is made under the mutex so it cannot land between __leave_video_msg's idle test and
// its switch to recording.
void set_state(uint32_t state) {
  std::lock_guard lock(g_ctx.mutex);
  g_ctx.state.store(state);
}

// Writes the value in little-endian order, low byte first.
void put_u32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Fills the 56 bytes that __append_media_frame reserved at the start of the clip: ten u32 fields
// at offsets 0..39, then the IV. This runs only at upload, because only then is the frame count
// final.
void write_head() {
  const IpcMediaInfo& m = g_ctx.media;
  const bool video = g_ctx.type != VIDEO_MSG_AUDIO_ONLY;
  const uint32_t fields[10] = {
      1,
      video ? static_cast<uint32_t>(m.video_codec[E_CHANNEL_VIDEO]) : 0,
      video ? static_cast<uint32_t>(m.video_fps[E_CHANNEL_VIDEO]) : 0,
      video ? static_cast<uint32_t>(m.video_width[E_CHANNEL_VIDEO]) : 0,
      video ? static_cast<uint32_t>(m.video_height[E_CHANNEL_VIDEO]) : 0,
      video ? g_ctx.videoFrames : 0,
      static_cast<uint32_t>(m.audio_codec[E_CHANNEL_AUDIO]),
      static_cast<uint32_t>(m.audio_databits[E_CHANNEL_AUDIO]),
      static_cast<uint32_t>(m.audio_channel[E_CHANNEL_AUDIO]),
      static_cast<uint32_t>(m.audio_sample[E_CHANNEL_AUDIO]),
  };
  for (size_t i = 0; i < std::size(fields); ++i) put_u32(g_ctx.clip + 4 * i, fields[i]);
  memcpy(g_ctx.clip + 40, g_ctx.iv, sizeof g_ctx.iv);
}

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

// Builds one notification with cnt content entries stored after it. For video there are two: [0]
// is the JPEG picture and [1] is the media clip. Audio-only messages have a single PCM entry. The
// clip entry carries the message key. The notify result is only logged: the function gives -1 only
// when allocation fails, and 0 otherwise.
int __upload_video_message() {
  const bool video = g_ctx.type != VIDEO_MSG_AUDIO_ONLY;
  const uint32_t cnt = video ? 2 : 1;
  std::unique_ptr<ipc_notification_t, FreeDeleter> n(static_cast<ipc_notification_t*>(
      calloc(1, sizeof(ipc_notification_t) + cnt * sizeof(ipc_notification_content_t))));
  if (!n) {
    PR_ERR("NOTIFYCATION MALLOC FAILED");
    return -1;
  }
  n->cnt = cnt;
  n->event_type = g_ctx.eventType;
  snprintf(n->type_name, sizeof n->type_name, "%s", video ? "image" : "audio");
  snprintf(n->with_name, sizeof n->with_name, "resources");
  ipc_notification_content_t* clip = &n->contents[0];
  if (video) {
    n->contents[0] = {g_ctx.picture, g_ctx.pictureLen, {}, IPC_CONTENT_JPEG};
    clip = &n->contents[1];
  }
  *clip = {g_ctx.clip, g_ctx.used, {}, video ? IPC_CONTENT_MEDIA : IPC_CONTENT_PCM};
  snprintf(clip->key, sizeof clip->key, "%s", g_ctx.key);
  const int ret = zubo_ipc_notify_generic(n.get());
  PR_DEBUG("video msg notification result %d", ret);
  return 0;
}

// One frame read from the ring: appended, then dropped again when the writer
// overwrote its bytes meanwhile (a torn video frame makes the clip wait for the
// next I frame).
int append_node(int channel, const ring_buffer_node_t* node) {
  const MediaFrame frame{node->type, node->data, node->size, node->pts, node->timestamp};
  // Snapshots of used and videoFrames, so a frame the ring overwrote can be taken back out.
  const uint32_t used = g_ctx.used;
  const uint32_t frames = g_ctx.videoFrames;
  const int ret = __append_media_frame(&frame);
  // The frame is kept as is when the append did not write it (any nonzero ret, including
  // VIDEO_MSG_CLIP_DONE) or when the ring reports its bytes intact.
  if (ret != 0 || zubo_ipc_ring_buffer_frame_intact(channel, E_USER_DOORBELL_MESSAGE) == 1) return ret;
  PR_WARN("frame of channel %d overwritten while recorded, dropped", channel);
  // The head bytes are never rolled back. If the torn frame was the clip's first, used goes from 0
  // to 56, not back to 0, so the start time is kept and the next pass reads onward.
  g_ctx.used = std::max<uint32_t>(used, VIDEO_MSG_HEAD_LEN);
  g_ctx.videoFrames = frames;
  if (channel == E_CHANNEL_VIDEO) g_waitIFrame = 1;
  return -1;
}

// Sequence numbers of the last frame appended per channel. The thread keeps them across messages,
// so a new message does not record frames again that an earlier one already holds.
struct LastRecorded {
  uint32_t video = 0;
  uint32_t audio = 0;
};

// The newest I frame (or audio node) of a channel, or, when it was recorded
// already, the next one after the last recorded node; the reader is put on it.
ring_buffer_node_t* first_node(int channel, uint32_t last) {
  const bool video = channel == E_CHANNEL_VIDEO;
  ring_buffer_node_t* node = video ? zubo_ipc_ring_buffer_find_pre_video_by_frame(channel, 0)
                                   : zubo_ipc_ring_buffer_find_pre_audio_by_frame(channel, 0);
  if (node == nullptr) return nullptr;
  if (node->seqNo <= last) {
    PR_DEBUG(video ? "event overlap, skip to next I frame" : "event overlap, skip to next audio frame");
    return zubo_ipc_ring_buffer_get_next_target_frame(channel, E_USER_DOORBELL_MESSAGE, last,
                                                      video ? E_VIDEO_I_FRAME : E_AUDIO_FRAME);
  }
  zubo_ipc_ring_buffer_anchor_user_to_node(channel, E_USER_DOORBELL_MESSAGE, node);
  return node;
}

// Appends what the pass read: the video frame first; when that fails the pass
// ends without the audio frame.
void append_pass(ring_buffer_node_t* video, ring_buffer_node_t* audio, LastRecorded* last) {
  if (video != nullptr) {
    const uint32_t seq = video->seqNo;
    // Stops the pass when the video frame failed, so audio never runs ahead of a dropped video
    // frame. last is updated only on success.
    if (append_node(E_CHANNEL_VIDEO, video) != 0) return;
    last->video = seq;
  }
  if (audio != nullptr) {
    const uint32_t seq = audio->seqNo;
    if (append_node(E_CHANNEL_AUDIO, audio) == 0) last->audio = seq;
  }
}

// Runs while used is 0. It makes a new key and resets the IV before any frame of the message is
// encrypted.
void record_first_pass(LastRecorded* last) {
  uni_system_get_random_str(g_ctx.key, 16);
  g_ctx.key[16] = '\0';
  memcpy(g_ctx.iv, kMessageIv, sizeof g_ctx.iv);
  PR_DEBUG("get pre record av needed");
  ring_buffer_node_t* video = nullptr;
  ring_buffer_node_t* audio = nullptr;
  if (g_ctx.type != VIDEO_MSG_AUDIO_ONLY) video = first_node(E_CHANNEL_VIDEO, last->video);
  if (g_ctx.type != VIDEO_MSG_VIDEO_ONLY && audio_enabled()) audio = first_node(E_CHANNEL_AUDIO, last->audio);
  if (video == nullptr && audio == nullptr) {
    uni_system_sleep(kNoFrameSleepMs);
    return;
  }
  append_pass(video, audio, last);
}

// Each later pass takes at most one frame per channel from the reader's current position.
void record_next_pass(LastRecorded* last) {
  ring_buffer_node_t* video = nullptr;
  ring_buffer_node_t* audio = nullptr;
  if (g_ctx.type != VIDEO_MSG_AUDIO_ONLY) {
    video = zubo_ipc_ring_buffer_get_video_frame(E_CHANNEL_VIDEO, E_USER_DOORBELL_MESSAGE, 0);
  }
  if (g_ctx.type != VIDEO_MSG_VIDEO_ONLY && audio_enabled()) {
    audio = zubo_ipc_ring_buffer_get_audio_frame(E_CHANNEL_AUDIO, E_USER_DOORBELL_MESSAGE, 0);
  }
  if (video == nullptr && audio == nullptr) {
    uni_system_sleep(kNoFrameSleepMs);
    return;
  }
  append_pass(video, audio, last);
}

void upload_clip() {
  PR_DEBUG("START TO upload....");
  // The head is written before sending, because the notification points at the clip buffer.
  write_head();
  g_ctx.videoFrames = 0;
  __upload_video_message();
  std::lock_guard lock(g_ctx.mutex);
  // Freeing under the lock, then going idle, means the next __leave_video_msg allocates fresh
  // buffers sized from the current settings.
  free_buffers();
  g_ctx.state.store(kIdle);
}

void* __thread_video_msg(void*) {
  pthread_setname_np(pthread_self(), "video_msg");
  LastRecorded last;  // carried from one message to the next
  while (g_ctx.inited.load() != 0) {
    switch (g_ctx.state.load()) {
      case kRecording:
        // used is 0 until the clip's first frame is appended.
        if (g_ctx.used == 0) {
          record_first_pass(&last);
        } else {
          record_next_pass(&last);
        }
        break;
      case kUploading:
        upload_clip();
        break;
      default:
        uni_system_sleep(kIdleSleepMs);
        break;
    }
  }
  return nullptr;
}

int __doorbell_status_change_callback(const char* event, const char* data) {
  PR_DEBUG("receive message from server[action:%s ]", event);
  // The 6-character compare matches any event that begins with "accept". The data is passed to
  // mqc_door_bell_answer before the application is told.
  if (strncmp(event, "accept", 6) == 0) mqc_door_bell_answer(data);
  return IPC_APP_doorbell_status_changed(event);
}

int start_thread() {
  pthread_attr_t attr;
  int ret = pthread_attr_init(&attr);
  if (ret != 0) {
    PR_ERR("pthread_attr_init failed ret[%d]", ret);
    // Attribute setup failure gives -302 and creation failure gives -1. threadRunning is set only
    // when the thread really exists.
    return -302;
  }
  pthread_attr_setstacksize(&attr, kThreadStack);
  ret = pthread_create(&g_ctx.thread, &attr, __thread_video_msg, nullptr);
  pthread_attr_destroy(&attr);
  if (ret != 0) {
    PR_ERR("video msg task create failed ret[%d]", ret);
    return -1;
  }
  g_ctx.threadRunning = true;
  return 0;
}

}  // namespace

int zubo_ipc_video_msg_init(const IpcMediaInfo* media, int type, int seconds) {
  PR_INFO("init video msg begin");
  if (media == nullptr) {
    PR_ERR("invalid param");
    return -2;
  }
  // The valid types are the three video_msg_type_e values; any other gives -2 before any state is
  // touched.
  if (type < VIDEO_MSG_AUDIO_VIDEO || type > VIDEO_MSG_AUDIO_ONLY) {
    PR_ERR("invalid type");
    return -2;
  }
  const int longest = type == VIDEO_MSG_AUDIO_ONLY ? kMaxAudioSeconds : kMaxVideoSeconds;
  // For example, an audio-only message with seconds 20 (or 0) is set to 15.
  if (seconds < 1 || seconds > longest) {
    seconds = longest;
    PR_WARN("invalid msg_duration ,set to %d seconds", seconds);
  }
  // Only types with video are checked against the 2048 kbit/s limit.
  if (type != VIDEO_MSG_AUDIO_ONLY && media->video_bitrate[E_CHANNEL_VIDEO] > VIDEO_MSG_MAX_BITRATE) {
    PR_ERR("main video stream bitrate too big: %d", media->video_bitrate[E_CHANNEL_VIDEO]);
    return -2;
  }
  std::lock_guard life(g_lifecycle);
  // A second init while one is active gives -1 and keeps the running settings.
  if (g_ctx.inited.load() != 0) {
    PR_ERR("video msg already inited");
    return -1;
  }
  {
    std::lock_guard lock(g_ctx.mutex);
    memset(g_ctx.key, 0, sizeof g_ctx.key);
    g_ctx.type = static_cast<uint32_t>(type);
    g_ctx.seconds = static_cast<uint32_t>(seconds);
    g_ctx.media = *media;
    g_ctx.state.store(kIdle);
  }
  // Set before the thread starts, so its loop does not exit on its first check.
  g_ctx.inited.store(1);
  if (!g_ctx.threadRunning) {
    if (const int ret = start_thread(); ret != 0) {
      // Init is rolled back so a later init can try again.
      g_ctx.inited.store(0);
      std::lock_guard lock(g_ctx.mutex);
      free_buffers();
      return ret;
    }
  }
  // The lambda drops the callback's return value.
  zubo_ipc_set_doorbell_status_cb([](const char* event, const char* data) {
    __doorbell_status_change_callback(event, data);
  });
  const int32_t on = 1;
  zubo_ipc_skill_enable(IPC_SKILL_DOORBELL_STORAGE, &on);
  PR_INFO("init video msg success");
  return 0;
}

// These checks run without the lock. Only the state test and the buffer work below are serialised
// against the thread.
int __leave_video_msg(const char* picture, int size, int eventType) {
  if (g_ctx.inited.load() == 0) {
    PR_ERR("zubo_ipc_leave_video_msg error");
    return -1;
  }
  if (eventType < 0 || static_cast<uint32_t>(eventType) > kMaxEventType) {
    PR_ERR("invalid notification name %d", eventType);
    return -2;
  }
  const bool video = g_ctx.type != VIDEO_MSG_AUDIO_ONLY;
  // The size must be strictly below VIDEO_MSG_PICTURE_MAX: 102399 bytes is accepted, 102400 is
  // refused. Audio-only messages ignore picture and size.
  if (video && (picture == nullptr || size <= 0 || static_cast<uint32_t>(size) >= VIDEO_MSG_PICTURE_MAX)) {
    PR_ERR("PIC is null or too big");
    return -1;
  }
  std::lock_guard lock(g_ctx.mutex);
  // A running message keeps its buffers: nothing is touched for a refused start.
  if (g_ctx.state.load() != kIdle) {
    PR_ERR("Already start leaving message");
    return -1;
  }
  if (g_ctx.clip == nullptr) {
    const uint32_t capacity = clip_capacity();
    // A capacity of 0 (a computed size above INT_MAX, or no stream to record) skips Malloc and
    // ends in -3.
    g_ctx.clip = capacity != 0 ? static_cast<uint8_t*>(Malloc(static_cast<int>(capacity))) : nullptr;
    if (g_ctx.clip == nullptr) {
      PR_ERR("fail to malloc buffer for video msg size %u. [type %u, MAX_MESSAGE_TIME %u]", capacity, g_ctx.type,
             g_ctx.seconds);
      return -3;
    }
    g_ctx.capacity = capacity;
  }
  // A used value of 0 sends the thread into its first pass, which anchors the reader and makes the
  // key.
  g_ctx.used = 0;
  if (video && g_ctx.picture == nullptr) {
    g_ctx.picture = static_cast<uint8_t*>(Malloc(static_cast<int>(VIDEO_MSG_PICTURE_MAX)));
    g_ctx.pictureLen = 0;
    if (g_ctx.picture == nullptr) {
      PR_ERR("fail to malloc buffer for video msg size %u. ", VIDEO_MSG_PICTURE_MAX);
      // This also frees the clip allocated just above, so a failed start leaves no buffers.
      free_buffers();
      return -3;
    }
  }
  PR_DEBUG("video msg seize %u bytes memory for media data, each slice %u seconds", g_ctx.capacity, g_ctx.seconds);
  if (video) {
    memcpy(g_ctx.picture, picture, static_cast<size_t>(size));
    g_ctx.pictureLen = static_cast<uint32_t>(size);
  }
  g_ctx.eventType = static_cast<uint32_t>(eventType);
  g_ctx.state.store(kRecording);
  return 0;
}

int zubo_ipc_doorbell_record_start(const char* picture, int size) {
  return __leave_video_msg(picture, size, IPC_EVENT_LEAVE_MSG);
}

int zubo_ipc_leave_motion_msg(const char* picture, int size) {
  return __leave_video_msg(picture, size, IPC_EVENT_MOTION);
}

// Only the recording thread calls this while the state is recording. Its -1 and -3 results leave
// used unchanged.
int __append_media_frame(const MediaFrame* frame) {
  if (frame == nullptr || g_ctx.state.load() != kRecording || g_ctx.clip == nullptr) return -1;
  const uint64_t now = uni_system_get_ms();
  PR_TRACE("upload frame type %u, timestamp %llu", frame->type, static_cast<unsigned long long>(frame->timestamp));
  // The time limit is checked before the frame is written, so the frame that finds it reached is
  // not recorded. For example, with seconds 10 and the first frame at 5000 ms, a frame at 15000 ms
  // ends the clip.
  if (g_ctx.used != 0 && now - g_ctx.startMs >= uint64_t{g_ctx.seconds} * 1000) {
    PR_DEBUG("STOP because of timeout");
    set_state(kUploading);
    return VIDEO_MSG_CLIP_DONE;
  }
  // The first frame starts the clock and reserves the 56 head bytes.
  if (g_ctx.used == 0) {
    g_ctx.videoFrames = 0;
    g_ctx.startMs = now;
    g_ctx.used = VIDEO_MSG_HEAD_LEN;
    g_waitIFrame = 1;
  }
  // The sum is done in 64 bits, so a huge size cannot wrap. For example, with capacity 100000,
  // used 99000 and a 960-byte frame, 99000+960+40 = 100000 is not below capacity, so the clip
  // ends.
  if (uint64_t{g_ctx.used} + frame->size + kRoom >= g_ctx.capacity) {
    PR_DEBUG("memory insufficient to buffer data[%u + %u > %u]", g_ctx.used, frame->size, g_ctx.capacity);
    set_state(kUploading);
    return VIDEO_MSG_CLIP_DONE;
  }
  media_frame_header_t head{frame->type, frame->size, frame->timestamp, frame->pts};
  uint8_t* body = g_ctx.clip + g_ctx.used + VIDEO_MSG_FRAME_HEAD_LEN;
  const bool encrypted = frame->type == E_VIDEO_I_FRAME || frame->type == E_AUDIO_FRAME;
  if (encrypted) {
    // Encrypted straight into the clip: the room check left space for the padding.
    uint32_t len = 0;
    const auto* key = reinterpret_cast<const uint8_t*>(g_ctx.key);
    if (OpensslAES_CBC128_encrypt(frame->data, frame->size, body, &len, key, g_ctx.iv) != 0) {
      PR_ERR("aes encrypt error!");
      return -3;
    }
    // The header records the ciphertext length, not the input size.
    head.size = len;
    if (frame->type == E_VIDEO_I_FRAME) {
      ++g_ctx.videoFrames;
      g_waitIFrame = 0;
    }
  } else {
    if (g_waitIFrame != 0) {
      PR_DEBUG("P frame arrive before I frame, skip");
      return -1;
    }
    memcpy(body, frame->data, frame->size);
    ++g_ctx.videoFrames;
  }
  // The header is copied only after the body succeeded, so a failed frame leaves nothing behind.
  // used then moves past both.
  memcpy(g_ctx.clip + g_ctx.used, &head, sizeof head);
  g_ctx.used += VIDEO_MSG_FRAME_HEAD_LEN + head.size;
  return 0;
}

// Clearing inited ends the thread at its next loop check. The join waits for the current pass,
// including an upload. A second call does nothing and still gives 0.
int zubo_ipc_video_msg_uninit() {
  PR_INFO("zubo_ipc_video_msg_uninit start");
  std::lock_guard life(g_lifecycle);
  if (g_ctx.inited.load() != 0) {
    g_ctx.inited.store(0);
    if (g_ctx.threadRunning) pthread_join(g_ctx.thread, nullptr);
    g_ctx.threadRunning = false;
    std::lock_guard lock(g_ctx.mutex);
    free_buffers();
    // A message cut short is dropped: a later init starts idle.
    g_ctx.state.store(kIdle);
  }
  PR_INFO("zubo_ipc_video_msg_uninit end");
  return 0;
}
