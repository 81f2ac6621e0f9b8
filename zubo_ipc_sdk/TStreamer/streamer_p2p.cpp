// The cloud streamer as the P2P transfer service starts and counts it.
#include <atomic>

#include "zubo_adapter/uni_log.h"
#include "zubo_ipc_sdk/TStreamer/tstreamer.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_transfer.h"

namespace {

// Set only after setup has configured the streamer, so p2p_streamer_secret_mode does nothing
// before then.
std::atomic<TStreamer*> g_started{nullptr};

}  // namespace

void p2p_streamer_setup(P2pEventCb event_cb, P2pTalkAudioCb talk_cb, const IpcMediaInfo* media) {
  // A null instance leaves the P2P service running without cloud streaming.
  TStreamer* streamer = GetTStreamerInstance();
  if (streamer == nullptr) {
    PR_ERR("cloud streamer init fail, going on without it");
    return;
  }
  streamer->ops.SetMediaSetting(media);
  streamer->ops.RegisterCallBack(event_cb, talk_cb);
  streamer->ops.FillCloudGwSkills();
  // Stored last, so secret mode never reaches a streamer whose callbacks are not yet registered.
  g_started.store(streamer);
}

int p2p_streamer_alive_cnt() {
  uint32_t count = 0;
  // Yields 1 while the streamer is in any state but idle, else 0.
  GetStreamingSessionNum(&count);
  return static_cast<int>(count);
}

void p2p_streamer_secret_mode(int mode) {
  TStreamer* streamer = g_started.load();
  if (streamer == nullptr) return;
  // Any nonzero mode pauses the streamer, and zero resumes it.
  if (mode != 0) {
    streamer->ops.PauseStreaming();
  } else {
    streamer->ops.ResumeStreaming();
  }
}
