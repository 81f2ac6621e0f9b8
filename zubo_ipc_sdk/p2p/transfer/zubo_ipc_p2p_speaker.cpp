// Talk-back speaker task.
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_speaker.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>

#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_transfer.h"

namespace {

// Talk-back audio arrives on channel 2 of the owner's connection as a p2p_talk_head_t header
// followed by len payload bytes.
constexpr int kTalkChannel = 2;
constexpr uint32_t kReadWaitMs = 200;
// Pause between checks while no open session holds the speaker.
constexpr uint32_t kIdleMs = 300;
// Indexed by the header's sample field; __p2p_audio_sample_trans2 maps indices past the end to 0.
constexpr uint32_t kSampleRates[] = {8000, 11000, 12000, 16000, 22000, 24000, 32000, 44000, 48000};

// The speaker fields of the service record as one packet sees them.
struct Talker {
  // Handle of the session that holds the speaker.
  int owner;
  // Whether that session was open when talk-back started; the task reads nothing while this is
  // false.
  bool open;
  // Request id of the speaker start; packets carrying another id are dropped.
  uint32_t reqId;
};

// Read as one snapshot: started first (a speaker start writes it last).
bool talker(Talker* t) {
  ipc_p2p_transfer_t* svc = p2p_transfer();
  if (svc->speaker_started.load() != 1) return false;
  *t = Talker{svc->speaker_owner.load(), svc->speaker_owner_open.load() == 1, svc->speaker_req_id.load()};
  return true;
}

// Ends the talk-back of this owner after its session closed or sent a broken packet.
void stop_talk_back(int owner) {
  // Does nothing once talk-back has stopped or moved to another owner, so a late close cannot end
  // someone else's talk-back. Unlike __p2p_session_trans_speaker_stop, it clears started whatever
  // the callback returns.
  ipc_p2p_transfer_t* svc = p2p_transfer();
  if (svc->speaker_started.load() != 1 || svc->speaker_owner.load() != owner) return;
  if (P2pEventCb cb = p2p_event_cb(); cb != nullptr) {
    TransferEventSession args{1};
    cb(TRANS_SPEAKER_STOP, &args);
  }
  svc->speaker_started = 0;
}

enum class Read { Done, Idle, Closed };

// Reads `need` bytes of the talker's channel 2 into buf. Idle: nothing of the
// header came within one wait (talk-back is looked at again first).
Read read_exact(const Talker& t, uint8_t* buf, uint32_t need, bool header) {
  // Partial reads accumulate until need bytes are in. Timeouts and empty reads inside a record
  // keep waiting, and other errors are logged and retried. If speaker_run drops before the end,
  // the result is Closed.
  uint32_t have = 0;
  while (have < need && p2p_transfer()->speaker_run.load() == 1) {
    int len = static_cast<int>(need - have);
    const int rc = zubo_p2p_rtc_recv_data(t.owner, kTalkChannel, reinterpret_cast<char*>(buf + have), &len,
                                          kReadWaitMs);
    // These receive results mean the owner's connection closed, so its talk-back is ended.
    if (rc == -11 || rc == -12 || rc == -13 || rc == -14) {
      PR_NOTICE(" session closed[%d] exit speaker task pthreadId[%d]", t.owner, static_cast<int>(gettid()));
      stop_talk_back(t.owner);
      return Read::Closed;
    }
    if (rc == RTC_ERR_TIMEOUT || (rc == 0 && len <= 0)) {
      if (header && have == 0) return Read::Idle;
      continue;
    }
    if (rc < 0) {
      PR_ERR(" read data failed ret[%d] session[%d] wholeData[%u]readsize[%u]tmpsize[%d]curRead[%u]", rc, t.owner,
             need, have, len, need - have);
      continue;
    }
    have += static_cast<uint32_t>(len);
  }
  return have == need ? Read::Done : Read::Closed;
}

// A packet from another speaker start (request id mismatch) or one running ahead of real time is
// dropped; otherwise the callback gets it as one frame. A log line and a sequence note go out at
// counts 1, 101, 201 and so on.
void deliver(const Talker& t, const p2p_talk_head_t& head, uint8_t* payload) {
  P2pTalkAudioCb cb = p2p_talk_cb();
  if (cb == nullptr) return;
  ipc_p2p_transfer_t* svc = p2p_transfer();
  TalkAudioFrame frame{};
  frame.codec = __p2p_audio_codec_trans2(head.codec);
  frame.sample_rate = __p2p_audio_sample_trans2(head.sample);
  frame.databits = __p2p_audio_databits_trans2(head.databits);
  frame.channel = __p2p_audio_channel_trans2(head.channel);
  frame.data = payload;
  frame.size = head.len;
  if (head.req_id != t.reqId) return;
  if (__p2p_speak_overdue(t.owner, static_cast<uint32_t>(uni_system_get_ms()), head.timestamp)) return;
  const uint32_t count = svc->talk_pkt_cnt.load();
  if (count % 100 == 1) {
    PR_NOTICE("session[%d] recv speaker codec[%u][%u] cnt[%u] len[%u]", t.owner, head.codec, svc->talk_codec, count,
              head.len);
    char text[32];
    std::snprintf(text, sizeof text, "spk|%u|%d", count, t.owner);
    p2p_seq_text(35, text, false);
  }
  cb(&frame, 1);
}

// One static buffer serves first the header and then the payload, so the header is copied out
// before the payload overwrites it. A broken header (wrong magic, or len past the buffer) ends
// talk-back for its owner. A len of 0 delivers an empty frame.
void speaker_task(void*) {
  ipc_p2p_transfer_t* svc = p2p_transfer();
  static uint8_t buf[P2P_TALK_BUF_SIZE];
  while (svc->speaker_run.load() == 1) {
    Talker reading{};
    if (!talker(&reading) || !reading.open || reading.owner < 0) {
      uni_system_sleep(kIdleMs);
      continue;
    }
    if (read_exact(reading, buf, sizeof(p2p_talk_head_t), true) != Read::Done) continue;
    // A speaker start or stop takes effect here: a header read from an owner that
    // no longer talks is dropped; the packet is checked against the talk-back now on.
    Talker now{};
    if (!talker(&now) || now.owner != reading.owner) continue;
    p2p_talk_head_t head;
    std::memcpy(&head, buf, sizeof head);
    if (head.magic != P2P_MAGIC) {
      PR_ERR("session[%d],data error pthreadId[%d]", now.owner, static_cast<int>(gettid()));
      stop_talk_back(now.owner);
      continue;
    }
    if (head.len > P2P_TALK_BUF_SIZE) {
      PR_ERR("app send speaker data size error[%u]", head.len);
      stop_talk_back(now.owner);
      continue;
    }
    if (head.len > 0 && read_exact(now, buf, head.len, false) != Read::Done) continue;
    deliver(now, head, buf);
  }
}

}  // namespace

// Codes 128 to 137 are lowered by 28, so 130 gives 102; any other code is logged and gives PCM.
uint32_t __p2p_audio_codec_trans2(uint32_t codec) {
  if (codec >= 128 && codec <= 137) return codec - 28;
  PR_ERR("un likely[%u]", codec);
  return MEDIA_CODEC_AUDIO_PCM;
}

// Example: index 3 gives 16000.
uint32_t __p2p_audio_sample_trans2(uint32_t index) {
  if (index < std::size(kSampleRates)) return kSampleRates[index];
  PR_ERR("not support type[%u]", index);
  return 0;
}

// 0 gives 8 bits and 1 gives 16; anything else is logged and falls back to 16.
uint32_t __p2p_audio_databits_trans2(uint32_t index) {
  if (index <= 1) return index == 0 ? 8 : 16;
  PR_ERR("not support type[%u]", index);
  return 16;
}

// 0 and 1 pass through unchanged; any other value gives 0.
uint32_t __p2p_audio_channel_trans2(uint32_t channel) {
  if (channel <= 1) return channel;
  PR_ERR("not support type[%u]", channel);
  return 0;
}

// The first packet after a start (count 0) only sets the baseline. Each later packet compares, in
// unsigned arithmetic, how far its timestamp moved against how much wall time passed. Example:
// with a baseline of 1000 at 5000 ms, a packet stamped 3000 at 5500 ms is 2000 ahead against 500
// elapsed, and it is dropped when 2000 exceeds 500 + P2P_TALK_AHEAD_MS. Dropped packets are not
// counted.
bool __p2p_speak_overdue(int owner, uint32_t nowMs, uint32_t timestamp) {
  ipc_p2p_transfer_t* svc = p2p_transfer();
  if (svc->talk_pkt_cnt.load() == 0) {
    svc->talk_first_ms = nowMs;
    svc->talk_first_ts = timestamp;
    svc->talk_pkt_cnt = 1;
    return false;
  }
  const uint32_t ahead = timestamp - svc->talk_first_ts;
  const uint32_t elapsed = nowMs - svc->talk_first_ms;
  if (ahead > elapsed + P2P_TALK_AHEAD_MS) {
    PR_WARN("session[%d] speak data overdua time[%u~%u] time[%u~%u]", owner, svc->talk_first_ts, timestamp,
            svc->talk_first_ms, nowMs);
    return true;
  }
  ++svc->talk_pkt_cnt;
  return false;
}

// speaker_run is set before the thread starts so its loop runs, and it is reset if creation fails.
// Clearing it later ends the task's loop and any read_exact in progress after its current wait.
int p2p_speaker_start() {
  ipc_p2p_transfer_t* svc = p2p_transfer();
  svc->speaker_run = 1;
  const int rc = p2p_service_thread_start("p2p_spk", speaker_task, &svc->speaker_thread);
  if (rc != 0) svc->speaker_run = 0;
  return rc;
}
