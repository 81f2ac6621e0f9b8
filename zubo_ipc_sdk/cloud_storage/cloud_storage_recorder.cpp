// The recorder thread: one pass per loop, by store type (full time, event, none),
// then the intake of the video and audio frame the pass read.
#include <pthread.h>

#include <cstdlib>
#include <vector>

#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/uni_time.h"
#include "zubo_ipc_sdk/cloud_storage/cloud_storage.h"

namespace {

// Alias for the global recorder state, which other threads change; the pass reloads enable, store
// type and audio flags each time it tests them, so two tests in one pass can disagree.
cloud_storage_ctx_t& ctx = g_cloud_storage;

// With no store type, the config is asked for again once this many monotonic seconds have passed
// since cfg_fail_time; e.g. a failure at 100 s allows the next request at 3700 s, and the pass
// sleeps 1 s meanwhile.
constexpr uint32_t kCfgRetrySecs = 3600;
// While recording, the config is refreshed once this many seconds have passed since cfg_ok_time;
// while refreshes keep failing, each pass stops due events, sleeps 3 s and reads no frames.
constexpr uint32_t kCfgRefreshSecs = 1800;

// One thread's reader state between passes: the frames read in this pass, the retry flags handed
// back to the ring buffer, and flags that carry a decision into the next pass.
struct Recorder {
  ring_buffer_node_t* video = nullptr;
  ring_buffer_node_t* audio = nullptr;
  // 1 asks the ring buffer for the same frame again on the next read; 0 moves on.
  int video_retry = 0;
  int audio_retry = 0;
  // Taken from the frame's millisecond timestamp divided by 1000, e.g. 5500 gives 5; the event
  // stop checks compare against it.
  uint32_t last_video = 0;  // seconds
  // Set when a group ends or is refused in event mode, so the next event pass moves the reader a
  // pre-record span back before storage starts again.
  bool pre_record = false;
  // True once the disabled teardown has run, so the end report and the stop happen once per
  // disabled stretch, not every 300 ms.
  bool idle = false;
  // Zero bytes sent in place of muted audio; grown to the largest frame seen, never shrunk.
  std::vector<uint8_t> silence;
  uint32_t pass_start = 0;

  bool event_mode() const { return ctx.store_type.load() == CLOUD_STORAGE_TYPE_EVENT; }
  bool audio_channel() const { return ctx.media.channel_enable[E_CHANNEL_AUDIO] != 0; }

  void read_frames(bool with_audio) {
    video = zubo_ipc_ring_buffer_get_video_frame(E_CHANNEL_VIDEO, CLOUD_STORAGE_USER, video_retry);
    // Without audio the node stays null, and intake treats that as no audio in this pass.
    audio = with_audio ? zubo_ipc_ring_buffer_get_audio_frame(E_CHANNEL_AUDIO, CLOUD_STORAGE_USER, audio_retry)
                       : nullptr;
  }

  void stop_storage() {
    // Only a started group is stopped, ending it at the last uploaded time.
    if (ctx.state.load() == CLOUD_STORAGE_STARTED) __stop_cloud_storage(ctx.last_uploaded_end);
  }

  // The reader fell behind the ring buffer: the group ends.
  void lagged() {
    // Reports the seconds since this pass began, e.g. 2 for a pass that started 2 s ago, before
    // the group is stopped.
    cloud_storage_end_int(21, static_cast<int32_t>(uni_time_get_posix() - pass_start));
    stop_storage();
    // Full-time mode restarts from the reader's current position; event mode starts the next group
    // with pre-recorded frames.
    if (event_mode()) pre_record = true;
  }

  // A frame was refused: storage stops and the frames of this pass are offered again.
  void refused(bool video_too) {
    stop_storage();
    // video_too is false for an audio refusal: the video frame was already taken, so only audio is
    // retried.
    if (video_too) video_retry = 1;
    if (audio != nullptr) audio_retry = 1;
    if (event_mode()) pre_record = true;
  }

  static MediaFrame frame_of(const ring_buffer_node_t& n) { return {n.type, n.data, n.size, n.pts, n.timestamp}; }

  void intake() {
    if (video != nullptr) {
      const MediaFrame f = frame_of(*video);
      const int ret = __upload_media_frame(&f, E_CHANNEL_VIDEO);
      // Cut: neither frame was taken, and both are offered again. If the reader is not behind, the
      // pass just ends and the next pass retries; otherwise the group ends as lagged.
      if (ret == CLOUD_STORAGE_ERR_CUT) {
        video_retry = 1;
        if (audio != nullptr) audio_retry = 1;
        if (zubo_ipc_ring_buffer_if_delay(E_CHANNEL_VIDEO, CLOUD_STORAGE_USER) == 0) return;
        lagged();
        return;
      }
      // Torn: the video frame counts as taken, but the group cannot go on; audio is kept for the
      // next group.
      if (ret == CLOUD_STORAGE_ERR_TORN) {
        video_retry = 0;
        if (audio != nullptr) audio_retry = 1;
        lagged();
        return;
      }
      if (ret != 0) {
        refused(true);
        return;
      }
      video_retry = 0;
    }
    if (audio != nullptr) {
      MediaFrame f = frame_of(*audio);
      int channel = E_CHANNEL_AUDIO;
      // Full-time passes read audio only while audio_on is set, so this mainly serves event mode,
      // which reads audio whenever the channel is enabled; muted frames keep their size and timing
      // but carry zeros, sent on channel -1.
      if (ctx.audio_on.load() == 0) {
        if (silence.size() < f.size) silence.assign(f.size, 0);
        f.data = silence.data();
        channel = -1;
      }
      const int ret = __upload_media_frame(&f, channel);
      if (ret == CLOUD_STORAGE_ERR_TORN) {
        audio_retry = 0;
        lagged();
        return;
      }
      if (ret != 0) {
        refused(false);
        return;
      }
      audio_retry = 0;
    }
    // Nothing was ready: the short sleep keeps the loop from spinning on an empty buffer.
    if (video == nullptr && audio == nullptr) uni_system_sleep(10);
    // Even after a clean intake, a reader that has fallen behind ends the group here.
    if (zubo_ipc_ring_buffer_if_delay(E_CHANNEL_VIDEO, CLOUD_STORAGE_USER) != 0) lagged();
    PR_TRACE("cloud storage loop end");
  }

  void full_time(uint32_t now) {
    // Due events are stopped against the wall clock first, even when storage then fails to start.
    __stop_event_if_needed(now, last_video);
    // A group is started only when none runs; a failed start waits 3 s and reads no frames.
    if (ctx.state.load() != CLOUD_STORAGE_STARTED && __start_cloud_storage(now) != 0) {
      uni_system_sleep(3000);
      return;
    }
    // Audio is read only when its channel is enabled and sound is on.
    read_frames(audio_channel() && ctx.audio_on.load() != 0);
    if (video != nullptr) last_video = static_cast<uint32_t>(video->timestamp / 1000);
    __report_new_event();
    intake();
  }

  void event_time(uint32_t now) {
    // With no event there is nothing to record, and the reader is left where it is.
    if (__no_event_exist() != 0) {
      uni_system_sleep(100);
      return;
    }
    if (pre_record || __new_event_pending() != 0) {
      PR_DEBUG("get pre record av needed");
      // Frames to rewind are fps times pre-record seconds, e.g. 15 fps and 5 s give 75 frames.
      const int frames = ctx.media.video_fps[0] * ctx.pre_record_secs.load();
      // Anchoring is retried every 20 ms and abandoned when the recorder is deinitialized,
      // disabled or switched away from event mode.
      while (zubo_ipc_ring_buffer_anchor_user(E_CHANNEL_VIDEO, CLOUD_STORAGE_USER, frames, 1) != 0) {
        if (ctx.inited.load() == 0 || ctx.enable.load() == 0 || !event_mode()) return;
        uni_system_sleep(20);
      }
      // The reader was moved, so no frame from before the anchor is asked for again.
      video_retry = audio_retry = 0;
      read_frames(audio_channel());
      if (video == nullptr) {
        // Nothing to open the group with yet: the pre-record start is tried again.
        pre_record = true;
        uni_system_sleep(10);
        return;
      }
      // The group starts at the first pre-recorded frame's time in seconds, not now. On failure
      // pre_record is cleared, so only a new pending event triggers another anchor.
      if (__start_cloud_storage(static_cast<uint32_t>(video->timestamp / 1000)) != 0) {
        pre_record = false;
        uni_system_sleep(100);
        __stop_event_if_needed(now, last_video);
        return;
      }
    } else {
      read_frames(audio_channel());
    }
    if (video != nullptr) last_video = static_cast<uint32_t>(video->timestamp / 1000);
    // Unlike full-time mode, both arguments are the frame time, so events end by media time, which
    // can trail the wall clock.
    __stop_event_if_needed(last_video, last_video);
    __report_new_event();
    // Stopping or reporting may have closed the last event; storage then stops and the frames just
    // read are not sent.
    if (__no_event_exist() != 0) {
      PR_NOTICE("no event exist now, stop uploading");
      pre_record = false;
      stop_storage();
      uni_system_sleep(100);
      return;
    }
    pre_record = false;
    intake();
  }

  void pass() {
    const uint32_t now = uni_time_get_posix();
    pass_start = now;
    PR_TRACE("cloud storage loop time %u, enable %d, type %d", now, static_cast<int>(ctx.enable.load()),
             static_cast<int>(ctx.store_type.load()));
    // Disabled: the end report, the forced event stop and the storage stop run once, guarded by
    // idle, and the thread then polls every 300 ms.
    if (ctx.enable.load() == 0) {
      if (!idle) {
        cloud_storage_end_time(20, now);
        __force_all_event_stop(now);
        stop_storage();
      }
      uni_system_sleep(300);
      idle = true;
      return;
    }
    idle = false;
    // No store type: events are forced off on every pass. A config request that succeeds and turns
    // on full time starts storage at once, while event mode waits for the next pass.
    if (ctx.store_type.load() == CLOUD_STORAGE_TYPE_NONE) {
      __force_all_event_stop(now);
      if (cloud_storage_mono_secs() - ctx.cfg_fail_time.load() >= kCfgRetrySecs) {
        PR_NOTICE("active require cloud storage config");
        if (__update_cloud_storage_config() == 0 && ctx.store_type.load() == CLOUD_STORAGE_TYPE_ALLTIME) {
          __start_cloud_storage(now);
        }
      }
      uni_system_sleep(1000);
      return;
    }
    if (cloud_storage_mono_secs() - ctx.cfg_ok_time.load() >= kCfgRefreshSecs &&
        __update_cloud_storage_config() != 0) {
      PR_ERR("fail to update cloud storage config");
      __stop_event_if_needed(now, last_video);
      uni_system_sleep(3000);
      return;
    }
    if (ctx.store_type.load() == CLOUD_STORAGE_TYPE_ALLTIME) {
      full_time(now);
    } else if (ctx.store_type.load() == CLOUD_STORAGE_TYPE_EVENT) {
      event_time(now);
    }
  }
};

}  // namespace

// Runs passes until inited is cleared; ctx.buf and ctx.enc_buf are freed and nulled by this thread
// only after the last pass has returned.
void* __thread_cloud_storage(void*) {
  pthread_setname_np(pthread_self(), "cloud_storage");
  Recorder r;
  while (ctx.inited.load() != 0) r.pass();
  PR_NOTICE("free media_buffer");
  free(ctx.buf);
  ctx.buf = nullptr;
  free(ctx.enc_buf);
  ctx.enc_buf = nullptr;
  return nullptr;
}
