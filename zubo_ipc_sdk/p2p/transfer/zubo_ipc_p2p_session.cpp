/*
 * Runs the command side of a P2P session slot. sessions_proc gathers header-plus-payload command
 * records from channel 0 through the p2p_cmd_reader functions, and dispatch routes each whole
 * record to live, playback, speaker, query and download handlers. These handlers raise application
 * events and answer through __p2p_session_pack_resp. They coordinate with the slot's frame sender
 * through the atomic flags word, the slot state, the slot lock that guards the shared packet and
 * frame buffers, and the sending counter that __p2p_wait_concurr_idle polls before buffers are
 * reset. The talk-back speaker is one per service: its owner, request id and started marker live
 * in the shared transfer record, and the started marker is written last. When the connection ends,
 * session_all_stop raises a stop for each stream still on and waits for the sender, then
 * session_init frees the buffers and returns the slot to the free state before the thread count
 * drops.
 */
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_session.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_webrtc.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"

namespace {

// Wait for one channel-0 read. A timeout only loops back, so cmd_run is checked again about every
// 100 ms.
constexpr int kReadWaitMs = 100;
// Ring-buffer channel whose reader state is cleared for live audio; live video takes its channel
// from live_channel instead.
constexpr int kAudioChannel = 9;
// Frame buffer size used when the ring buffer reports all ones instead of a maximum.
constexpr uint32_t kDefaultFrameSize = 307200;
// Status words that follow the first payload word of an answer. For example, {p0, kStatusReceived}
// acknowledges a control command before it runs.
constexpr uint32_t kStatusReceived = 1, kStatusRefused = 2, kStatusDone = 3;

// The live video channel of a live mode.
constexpr uint32_t kLiveModeChannel[16] = {2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Maps a live mode to its ring-buffer video channel through the table. Mode 1 gives channel 2 and
// mode 2 gives 1. Modes 3 to 16, and any mode outside 1..16, give 0.
int live_channel(uint32_t mode) {
  return (mode >= 1 && mode <= 16) ? static_cast<int>(kLiveModeChannel[mode - 1]) : 0;
}

// Ring-buffer user id, distinct for each slot index, so one slot's reader state is cleared apart
// from the others'.
int ring_user(const ipc_p2p_session_t* slot) { return static_cast<int>(P2P_RING_USER_BASE + slot->index); }

uint32_t max_frame_size() {
  const uint32_t size = zubo_ipc_ring_buffer_get_max_frame_size();
  return size == static_cast<uint32_t>(-1) ? kDefaultFrameSize : size;
}

// Calls the application's event callback. With none registered it returns 99, so callers that
// treat non-zero as failure (speaker start) refuse.
int raise(p2p_transfer_event_e event, void* args) {
  P2pEventCb cb = p2p_event_cb();
  return cb != nullptr ? cb(event, args) : 99;
}

void raise_slot(ipc_p2p_session_t* slot, p2p_transfer_event_e event) {
  TransferEventSession args{slot->index};
  raise(event, &args);
}

// Live-video events carry the slot index and a fixed second field of 1.
void raise_video(ipc_p2p_session_t* slot, p2p_transfer_event_e event) {
  TransferEventVideo args{slot->index, 1};
  raise(event, &args);
}

// Packs the words as the answer payload, 4 bytes each in host order. For example, {p0,
// kStatusDone} sends 8 bytes after the 20-byte header.
void answer_words(ipc_p2p_session_t* slot, const p2p_cmd_head_t* req, std::initializer_list<uint32_t> words) {
  const std::vector<uint32_t> v(words);
  __p2p_session_pack_resp(slot, req, v.data(), static_cast<uint32_t>(v.size() * 4));
}

// Sets the bits in on and clears the bits in off in one atomic step, retrying when another thread
// changed flags in between; a bit named in both ends up cleared. Example: flags PLAYBACK with on =
// PB_PAUSED and off = PLAYBACK leaves only PB_PAUSED.
void set_flags(ipc_p2p_session_t* slot, uint32_t on, uint32_t off) {
  uint32_t f = slot->flags.load();
  while (!slot->flags.compare_exchange_weak(f, (f | on) & ~off)) {
  }
}

// True when any of the given bits is set, so has(slot, PLAYBACK | PB_PAUSED) holds for either one.
bool has(const ipc_p2p_session_t* slot, uint32_t flag) { return (slot->flags.load() & flag) != 0; }

// Frame buffer and video packet buffer, allocated once per slot.
bool alloc_video(ipc_p2p_session_t* slot) {
  // Takes the slot lock itself, so callers must not hold it. Each buffer is allocated only while
  // null, so repeated starts reuse them. A failed packet allocation also releases the frame
  // buffer, leaving both null.
  const int handle = slot->handle.load();
  MutexGuard guard(slot->lock);
  if (slot->frame_buf == nullptr) {
    const uint32_t size = max_frame_size();
    slot->frame_buf = static_cast<uint8_t*>(Malloc(static_cast<int>(size)));
    if (slot->frame_buf == nullptr) {
      PR_ERR("session[%d] pVideoData malloc failed", handle);
      return false;
    }
  }
  if (slot->video_pkt == nullptr) {
    slot->video_pkt = static_cast<uint8_t*>(Malloc(P2P_PACKET_SIZE));
    if (slot->video_pkt == nullptr) {
      PR_ERR("session[%d] rtpBuff malloc failed", handle);
      Free(slot->frame_buf);
      slot->frame_buf = nullptr;
      return false;
    }
  }
  return true;
}

bool alloc_audio(ipc_p2p_session_t* slot) {
  // Unlike alloc_video this takes no lock; its callers hold the slot lock. The two audio buffers
  // stay paired: a non-null audio_pkt means both exist, and a failure of either releases and nulls
  // both.
  if (slot->audio_pkt != nullptr) return true;
  slot->audio_pkt = static_cast<uint8_t*>(Malloc(P2P_PACKET_SIZE));
  slot->spare_audio = static_cast<uint8_t*>(Malloc(P2P_PACKET_SIZE));
  if (slot->audio_pkt == nullptr || slot->spare_audio == nullptr) {
    PR_ERR("session[%d] rtpBuff malloc failed", slot->handle.load());
    Free(slot->audio_pkt);
    Free(slot->spare_audio);
    slot->audio_pkt = slot->spare_audio = nullptr;
    return false;
  }
  return true;
}

// ---- Live ----------------------------------------------------------------------

void live_video_start(ipc_p2p_session_t* slot, const p2p_cmd_head_t* req, uint32_t p0) {
  // A non-zero first payload word switches the live mode before the channel is chosen. The start
  // is refused when live video is already on or no callback exists. A running playback is first
  // paused and muted. The sender is then waited out, so the packet buffer is not cleared while a
  // send is in progress (the wait gives up after about 9 s). The flag is set only after the device
  // got TRANS_LIVE_VIDEO_START.
  const int handle = slot->handle.load();
  slot->video_req_id = req->req_id;
  if (p0 != 0) {
    PR_NOTICE("session [%d] recv chn[%u]", handle, p0);
    slot->live_mode = p0;
  }
  if (has(slot, P2P_FLAG_LIVE_VIDEO) || p2p_event_cb() == nullptr) {
    if (p2p_event_cb() == nullptr) {
      PR_ERR("session[%d] event cb not enable", handle);
    } else {
      PR_ERR("param error or video started");
    }
    PR_ERR("CTRL VIDEO START failed");
    return;
  }
  zubo_ipc_ring_buffer_clean_user_state(live_channel(slot->live_mode.load()), ring_user(slot));
  if (has(slot, P2P_FLAG_PB_PAUSED)) {
    PR_NOTICE("session[%d] [%u] pb pause", handle, slot->index);
  } else if (has(slot, P2P_FLAG_PLAYBACK)) {
    PR_NOTICE("session[%d] [%u] pb already start,force pause", handle, slot->index);
    raise_slot(slot, TRANS_PLAYBACK_PAUSE);
    // PLAYBACK moves to PB_PAUSED rather than being dropped, so playback can be resumed later.
    set_flags(slot, P2P_FLAG_PB_PAUSED, P2P_FLAG_PLAYBACK);
    if (has(slot, P2P_FLAG_PB_AUDIO)) {
      raise_slot(slot, TRANS_PLAYBACK_MUTE);
      set_flags(slot, 0, P2P_FLAG_PB_AUDIO);
    }
  }
  __p2p_wait_concurr_idle(slot);
  if (!alloc_video(slot)) {
    PR_ERR("CTRL VIDEO START failed");
    return;
  }
  {
    MutexGuard guard(slot->lock);
    memset(slot->video_pkt, 0, P2P_PACKET_SIZE);
    slot->video_pkt_len = 0;
  }
  PR_NOTICE("session[%d] [%u] send video start to dev", handle, slot->index);
  raise_video(slot, TRANS_LIVE_VIDEO_START);
  {
    MutexGuard guard(slot->lock);
    slot->state = P2P_SLOT_STREAMING;
    set_flags(slot, P2P_FLAG_LIVE_VIDEO, 0);
  }
  PR_NOTICE("session video start[%d]", handle);
}

// Acts only while live video is on. The slot goes back to CONNECTED even if live audio is still
// flagged.
void live_video_stop(ipc_p2p_session_t* slot) {
  const int handle = slot->handle.load();
  if (!has(slot, P2P_FLAG_LIVE_VIDEO)) {
    PR_ERR("param error or session cmd[%u]", slot->flags.load());
    PR_ERR("CTRL VIDEO STOP failed");
    return;
  }
  PR_NOTICE("session[%d] [%u] send video stop to dev", handle, slot->index);
  raise_video(slot, TRANS_LIVE_VIDEO_STOP);
  MutexGuard guard(slot->lock);
  slot->state = P2P_SLOT_CONNECTED;
  set_flags(slot, 0, P2P_FLAG_LIVE_VIDEO);
  PR_NOTICE("session[%d] video stop", handle);
}

// The request id is recorded even when audio is already on and the call is refused. The audio
// buffers are allocated under the lock held here, because alloc_audio does not lock.
void live_audio_start(ipc_p2p_session_t* slot, const p2p_cmd_head_t* req) {
  const int handle = slot->handle.load();
  slot->audio_req_id = req->req_id;
  if (has(slot, P2P_FLAG_LIVE_AUDIO)) {
    PR_ERR("param error or audio started");
    return;
  }
  PR_NOTICE("session[%d] [%u] send audio start to dev", handle, slot->index);
  raise_slot(slot, TRANS_LIVE_AUDIO_START);
  zubo_ipc_ring_buffer_clean_user_state(kAudioChannel, ring_user(slot));
  MutexGuard guard(slot->lock);
  if (!alloc_audio(slot)) return;
  memset(slot->audio_pkt, 0, P2P_PACKET_SIZE);
  slot->audio_pkt_len = 0;
  slot->state = P2P_SLOT_STREAMING;
  set_flags(slot, P2P_FLAG_LIVE_AUDIO, 0);
}

// Clears only the flag; the slot state is left as it is.
void live_audio_stop(ipc_p2p_session_t* slot) {
  if (!has(slot, P2P_FLAG_LIVE_AUDIO)) {
    PR_ERR("param error or audio not start");
    return;
  }
  PR_NOTICE("session[%d] [%u] send audio stop to dev", slot->handle.load(), slot->index);
  raise_slot(slot, TRANS_LIVE_AUDIO_STOP);
  set_flags(slot, 0, P2P_FLAG_LIVE_AUDIO);
}

// Stops live video and audio of a streaming slot before playback takes over.
void stop_live_for_playback(ipc_p2p_session_t* slot) {
  if (slot->state.load() != P2P_SLOT_STREAMING) return;
  const int handle = slot->handle.load();
  if (has(slot, P2P_FLAG_LIVE_VIDEO)) {
    PR_NOTICE("session[%d]video running force close", handle);
    PR_NOTICE("session[%d] [%u] send video stop to dev", handle, slot->index);
    raise_video(slot, TRANS_LIVE_VIDEO_STOP);
    set_flags(slot, 0, P2P_FLAG_LIVE_VIDEO);
  }
  if (has(slot, P2P_FLAG_LIVE_AUDIO)) {
    raise_slot(slot, TRANS_LIVE_AUDIO_STOP);
    set_flags(slot, 0, P2P_FLAG_LIVE_AUDIO);
  }
}

// Payload word 0 is the channel (on start, a non-zero value sets the live mode) and word 1 is the
// operation. dispatch has already sent the reception answer.
void live_ctrl(ipc_p2p_session_t* slot, const p2p_cmd_head_t* req, const uint32_t* w) {
  const uint32_t op = w[1];
  p2p_seq_num(22, static_cast<int32_t>(op), false);
  switch (op) {
    case 0: live_video_start(slot, req, w[0]); break;
    case 3: live_video_stop(slot); break;
    case 4: live_audio_start(slot, req); break;
    case 5: live_audio_stop(slot); break;
    default: PR_ERR("CTRL ERROR chn[%u] op[%u]", w[0], op); break;
  }
}

// ---- Playback ------------------------------------------------------------------

void pb_start(ipc_p2p_session_t* slot, const p2p_cmd_head_t* req, const uint32_t* w) {
  // The whole request header is kept in pb_request. Live streams are stopped and the sender waited
  // out before the buffers are touched. The packet buffer is cleared only when playback was not
  // already on, and PB_PAUSED is dropped, so a start also ends a pause. The start event gets
  // payload words 2 to 4, which read 0 for a shorter payload because the reader zeroes its words.
  slot->video_req_id = req->req_id;
  memcpy(slot->pb_request, req, sizeof(*req));
  stop_live_for_playback(slot);
  __p2p_wait_concurr_idle(slot);
  if (!alloc_video(slot)) return;
  {
    MutexGuard guard(slot->lock);
    if (!has(slot, P2P_FLAG_PLAYBACK)) {
      memset(slot->video_pkt, 0, P2P_PACKET_SIZE);
      slot->video_pkt_len = 0;
    }
    set_flags(slot, P2P_FLAG_PLAYBACK, P2P_FLAG_PB_PAUSED);
    slot->state = P2P_SLOT_STREAMING;
  }
  TransferEventPbStart args{slot->index, w[2], w[3], w[4]};
  raise(TRANS_PLAYBACK_START_TS, &args);
}

// Resumes only from PB_PAUSED, which both pause (op 1) and stop (op 3) leave set. It clears
// PB_PAUSED without setting PLAYBACK.
void pb_resume(ipc_p2p_session_t* slot, const p2p_cmd_head_t* req) {
  const int handle = slot->handle.load();
  slot->video_req_id = req->req_id;
  if (!has(slot, P2P_FLAG_PB_PAUSED)) {
    PR_ERR("cur session cmd[%u] not in pause", slot->flags.load());
    return;
  }
  if (p2p_event_cb() == nullptr) {
    PR_ERR("session[%d] event cb not enable", handle);
    return;
  }
  stop_live_for_playback(slot);
  __p2p_wait_concurr_idle(slot);
  raise_slot(slot, TRANS_PLAYBACK_RESUME);
  MutexGuard guard(slot->lock);
  slot->state = P2P_SLOT_STREAMING;
  set_flags(slot, 0, P2P_FLAG_PB_PAUSED);
}

// Sends the device TRANS_PLAYBACK_PAUSE and leaves PB_PAUSED set, so op 2 can resume; playback
// audio is dropped too. TRANS_PLAYBACK_STOP is raised only when the session ends.
void pb_stop(ipc_p2p_session_t* slot) {
  if (!has(slot, P2P_FLAG_PLAYBACK)) {
    PR_ERR("session[%d] cur cmd[%u]", slot->handle.load(), slot->flags.load());
    return;
  }
  raise_slot(slot, TRANS_PLAYBACK_PAUSE);
  MutexGuard guard(slot->lock);
  slot->state = P2P_SLOT_CONNECTED;
  set_flags(slot, P2P_FLAG_PB_PAUSED, P2P_FLAG_PLAYBACK | P2P_FLAG_PB_AUDIO);
}

// audio_cnt and the request id are reset before the check, so a repeated start refreshes them even
// though no event is raised.
void pb_audio_start(ipc_p2p_session_t* slot, const p2p_cmd_head_t* req) {
  slot->audio_cnt = 0;
  slot->audio_req_id = req->req_id;
  if (has(slot, P2P_FLAG_PB_AUDIO)) {
    PR_ERR("session[%d] audio already open", slot->handle.load());
    return;
  }
  {
    MutexGuard guard(slot->lock);
    if (!alloc_audio(slot)) return;
    set_flags(slot, P2P_FLAG_PB_AUDIO, 0);
  }
  raise_slot(slot, TRANS_PLAYBACK_UNMUTE);
}

// Runs whether or not playback audio is on.
void pb_audio_stop(ipc_p2p_session_t* slot) {
  raise_slot(slot, TRANS_PLAYBACK_MUTE);
  set_flags(slot, 0, P2P_FLAG_PB_AUDIO);
  PR_NOTICE("session pb audio stop[%d]", slot->handle.load());
}

// Op 1 pauses but leaves PLAYBACK set, so has(PLAYBACK) still holds during a pause.
void playback_ctrl(ipc_p2p_session_t* slot, const p2p_cmd_head_t* req, const uint32_t* w) {
  const uint32_t op = w[1];
  p2p_seq_num(23, static_cast<int32_t>(op), false);
  switch (op) {
    case 0: pb_start(slot, req, w); break;
    case 1:
      if (!has(slot, P2P_FLAG_PLAYBACK)) {
        PR_ERR("cur session cmd[%u]", slot->flags.load());
      } else {
        raise_slot(slot, TRANS_PLAYBACK_PAUSE);
        set_flags(slot, P2P_FLAG_PB_PAUSED, 0);
      }
      break;
    case 2: pb_resume(slot, req); break;
    case 3: pb_stop(slot); break;
    case 4: pb_audio_start(slot, req); break;
    case 5: pb_audio_stop(slot); break;
    default: PR_ERR("CTRL chn[%u] op[%u] cur not support", w[0], op); break;
  }
}

// Sub 0 is the month query: word 0 becomes the slot index, word 3 is zeroed, the callback fills
// the words in place and the first 16 bytes go back. Sub 1 is the day query. Other subs get no
// answer.
void playback_query(ipc_p2p_session_t* slot, const p2p_cmd_head_t* req, uint32_t* w) {
  if (req->sub == 0) {
    w[0] = slot->index;
    w[3] = 0;
    raise(TRANS_PLAYBACK_QUERY_MONTH_SIMPLIFY, w);
    __p2p_session_pack_resp(slot, req, w, 16);
    return;
  }
  if (req->sub != 1) {
    PR_ERR("recv cmd [%u] error", req->sub);
    return;
  }
  TransferEventPbDay args{slot->index, w[1], w[2], w[3], nullptr};
  raise(TRANS_PLAYBACK_QUERY_DAY_TS, &args);
  // A null result, from a missing callback or one that gave none, is answered as refused.
  if (args.result == nullptr) {
    p2p_seq_text(21, "pb query", false);
    answer_words(slot, req, {slot->index, kStatusRefused});
    return;
  }
  // The callback's buffer holds a 4-byte count followed by 12 bytes per item. It is released with
  // free on each path below.
  uint32_t count = 0;
  memcpy(&count, args.result, 4);
  const size_t items = static_cast<size_t>(count) * 12;
  std::vector<uint8_t> out;
  try {
    // Answer layout: a 16-byte head (slot index and query words 1..3), the count, the items, then
    // 4 trailing zero bytes. Example: count 2 gives 16 + 4 + 24 + 4 = 48 bytes.
    out.assign(16 + 4 + items + 4, 0);
  } catch (const std::bad_alloc&) {
    PR_ERR("malloc failed[%d][%u]", slot->handle.load(), count);
    free(args.result);
    answer_words(slot, req, {slot->index, kStatusRefused});
    return;
  }
  const uint32_t head[4] = {slot->index, w[1], w[2], w[3]};
  memcpy(out.data(), head, 16);
  memcpy(out.data() + 16, args.result, 4 + items);
  free(args.result);
  __p2p_session_pack_resp(slot, req, out.data(), static_cast<uint32_t>(out.size()));
}

// ---- Speaker -------------------------------------------------------------------

void speaker_start(ipc_p2p_session_t* slot, const p2p_cmd_head_t* req, uint32_t p0) {
  // The speaker is one per service. TRANS_SPEAKER_START is raised only when no session holds it,
  // and a repeat by the owner is answered as done. A busy WebRTC talker, a non-zero callback
  // result or another owner gets a refusal. Resetting talk_pkt_cnt makes the next delivered packet
  // the new timing baseline of __p2p_speak_overdue.
  ipc_p2p_transfer_t* svc = p2p_transfer();
  const int handle = slot->handle.load();
  if (zubo_ipc_webrtc_speaker_busy() != 0) {
    // One speaker for the unit: a WebRTC session talks now.
    PR_ERR("speaker held by a WebRTC session");
    answer_words(slot, req, {p0, kStatusRefused});
    return;
  }
  if (svc->speaker_started.load() == 0) {
    TransferEventSession args{0};
    const int rc = raise(TRANS_SPEAKER_START, &args);
    PR_NOTICE("TRANS_SPEAKER_START return %d\n", rc);
    if (rc != 0) {
      PR_ERR("__p2p_session_trans_speaker_start return %d\n", rc);
      answer_words(slot, req, {p0, kStatusRefused});
      return;
    }
  } else if (svc->speaker_owner.load() == handle) {
    PR_NOTICE("speaker already start cb[%p] session[%d] return ok", reinterpret_cast<void*>(p2p_event_cb()), handle);
  } else {
    PR_ERR("speaker already start cb[%p] by another session[%d]", reinterpret_cast<void*>(p2p_event_cb()),
           svc->speaker_owner.load());
    answer_words(slot, req, {p0, kStatusRefused});
    return;
  }
  // Started last: the speaker task reads the other fields once it sees it.
  svc->speaker_owner = handle;
  svc->talk_pkt_cnt = 0;
  svc->speaker_req_id = req->req_id;
  // The speaker task reads talk-back only while this is 1, and it is fixed when the speaker
  // starts.
  svc->speaker_owner_open = slot->open.load() == 1 ? 1 : 0;
  svc->speaker_started = 1;
  answer_words(slot, req, {p0, kStatusDone});
}

// Op 0 starts and op 1 stops. A stop gets no answer beyond the reception answer that dispatch
// already sent.
void speaker_ctrl(ipc_p2p_session_t* slot, const p2p_cmd_head_t* req, const uint32_t* w) {
  const uint32_t op = w[1];
  p2p_seq_num(24, static_cast<int32_t>(op), false);
  if (op == 0) {
    speaker_start(slot, req, w[0]);
  } else if (op == 1) {
    __p2p_session_trans_speaker_stop(slot);
  } else {
    PR_ERR("cmd [%u] error", op);
  }
}

// ---- Dispatch ------------------------------------------------------------------

void dispatch(ipc_p2p_session_t* slot, const p2p_cmd_head_t* req, uint32_t* w) {
  // w is the reader's words buffer; APP_QUERY and PLAYBACK_QUERY fill it in place and send it
  // back. The live, playback and speaker controls are acknowledged with kStatusReceived before
  // they run, so any later answer from the handler (speaker done or refused) reaches the phone
  // after it. Unknown commands get two zero words.
  ipc_p2p_transfer_t* svc = p2p_transfer();
  const uint32_t p0 = w[0];
  switch (req->cmd) {
    case P2P_CMD_NONE: break;
    case P2P_CMD_APP_QUERY:
      // Word 1 starts at 0 for the callback to fill; the answer is words 0 and 1.
      w[1] = 0;
      raise(TRANS_ABILITY_QUERY, w);
      __p2p_session_pack_resp(slot, req, w, 8);
      break;
    case P2P_CMD_TALK_FORMAT:
      answer_words(slot, req, {p0, kStatusReceived, svc->talk_codec, svc->talk_sample, svc->talk_databits,
                               svc->talk_channel});
      break;
    case P2P_CMD_PLAYBACK_QUERY: playback_query(slot, req, w); break;
    case P2P_CMD_UNSUPPORTED: answer_words(slot, req, {p0, kStatusRefused}); break;
    case P2P_CMD_LIVE_MODE_QUERY: answer_words(slot, req, {p0, 6, slot->live_mode.load()}); break;
    case P2P_CMD_LIVE_CTRL:
      answer_words(slot, req, {p0, kStatusReceived});
      live_ctrl(slot, req, w);
      break;
    case P2P_CMD_PLAYBACK_CTRL:
      answer_words(slot, req, {p0, kStatusReceived});
      playback_ctrl(slot, req, w);
      break;
    case P2P_CMD_SPEAKER_CTRL:
      answer_words(slot, req, {p0, kStatusReceived});
      speaker_ctrl(slot, req, w);
      break;
    case P2P_CMD_LIVE_MODE_SET: {
      const uint32_t mode = w[1];
      p2p_seq_num(25, static_cast<int32_t>(mode), false);
      // Mode 4 selects clarity 1 and every other mode 0. The mode is stored whatever the callback
      // does.
      TransferEventClarity args{mode == 4 ? 1u : 0u};
      raise(TRANS_LIVE_VIDEO_CLARITY_SET, &args);
      slot->video_req_id = req->req_id;
      slot->live_mode = mode;
      answer_words(slot, req, {p0, kStatusDone});
      break;
    }
    case P2P_CMD_FIXED_QUERY: answer_words(slot, req, {0x00010001u}); break;
    case P2P_CMD_DOWNLOAD_CTRL:
      PR_NOTICE("CTRL AUDIO session[%d]chn[%u] op[%u]", slot->handle.load(), p0, w[1]);
      // Ops 0 to 4 go to the download service, which answers them; higher ops are only logged.
      if (w[1] > 4) {
        PR_ERR("not support op[%u]", w[1]);
      } else {
        p2p_download_ctrl(slot, req, w);
      }
      break;
    default:
      PR_ERR("CTRL CMD ERROR[%u]", req->cmd);
      answer_words(slot, req, {0, 0});
      break;
  }
}

// ---- End of session -------------------------------------------------------------

void session_all_stop(ipc_p2p_session_t* slot) {
  // The order matters. The connection is closed first, so __p2p_session_pack_resp sends nothing
  // more. Stop events then go out for each stream still on, flags are cleared, talk-back held by
  // this session is stopped, and sender_run is set to 2. sender_running is then polled every 30 ms
  // with no limit, logging every 100 polls (3 s), and finally the sender is waited out of any
  // send.
  const int handle = slot->handle.load();
  PR_NOTICE("session[%d]exit", handle);
  PR_NOTICE("close session[%d]", handle);
  p2p_seq_num(41, handle, false);
  if (slot->open.load() == 1) {
    zubo_p2p_rtc_close(handle, slot->close_reason.load());
    slot->open = 0;
  }
  if (p2p_event_cb() != nullptr) {
    if (has(slot, P2P_FLAG_LIVE_VIDEO)) {
      PR_NOTICE("session[%d] [%u] send video stop to dev", handle, slot->index);
      raise_video(slot, TRANS_LIVE_VIDEO_STOP);
      // Cleared while the slot's live mode is still set, before session_init resets it.
      zubo_ipc_ring_buffer_clean_user_state(live_channel(slot->live_mode.load()), ring_user(slot));
    }
    if (has(slot, P2P_FLAG_LIVE_AUDIO)) {
      PR_NOTICE("session[%d] [%u] send audio stop to dev", handle, slot->index);
      raise_slot(slot, TRANS_LIVE_AUDIO_STOP);
    }
    if (has(slot, P2P_FLAG_PLAYBACK | P2P_FLAG_PB_PAUSED)) raise_slot(slot, TRANS_PLAYBACK_STOP);
    if (has(slot, P2P_FLAG_PB_AUDIO)) raise_slot(slot, TRANS_PLAYBACK_MUTE);
    if (slot->dl_state.load() != 0) raise_slot(slot, TRANS_DOWNLOAD_STOP);
  }
  PR_NOTICE("session[%d] cmd[%x]\n", handle, slot->flags.load());
  {
    // Flags are cleared and the state set to CONNECTED both before and after the speaker stop.
    MutexGuard guard(slot->lock);
    slot->state = P2P_SLOT_CONNECTED;
    slot->flags = 0;
  }
  __p2p_session_trans_speaker_stop(slot);
  {
    MutexGuard guard(slot->lock);
    slot->state = P2P_SLOT_CONNECTED;
    slot->flags = 0;
    slot->sender_run = 2;
  }
  for (int polls = 1; slot->sender_running.load() != 0; ++polls) {
    uni_system_sleep(30);
    if (polls % 100 == 0) PR_NOTICE("wait for video and audio task exit...");
  }
  __p2p_wait_concurr_idle(slot);
}

// Frees the slot's buffers and returns it to the free state.
void session_init(ipc_p2p_session_t* slot) {
  // Called by sessions_proc only after session_all_stop, once the sender is gone. The four pool
  // buffers go back through Free and the download buffer through free. Every field is reset under
  // the lock, with the handle set to -1 and the state to FREE last. online_sessions drops by one
  // on each call.
  const int handle = slot->handle.load();
  {
    MutexGuard guard(slot->lock);
    Free(slot->video_pkt);
    Free(slot->audio_pkt);
    Free(slot->frame_buf);
    Free(slot->spare_audio);
    free(slot->dl_buf);
    slot->video_pkt = slot->audio_pkt = slot->frame_buf = slot->spare_audio = slot->dl_buf = nullptr;
    slot->frame_len = slot->video_pkt_len = slot->audio_pkt_len = slot->dl_buf_size = 0;
    slot->video_req_id = 0;
    slot->audio_req_id = 0;
    slot->sending = 0;
    memset(slot->pb_request, 0, sizeof(slot->pb_request));
    slot->key_frame = 0;
    slot->video_pts = slot->video_ts = slot->audio_pts = slot->audio_ts = 0;
    slot->iframe_cnt = 0;
    slot->audio_cnt = 0;
    slot->live_mode = p2p_default_live_mode();
    slot->sender_run = 0;
    slot->sender_running = 0;
    slot->open = 0;
    slot->dl_req_id = 0;
    slot->dl_state = 0;
    memset(slot->dl_request, 0, sizeof(slot->dl_request));
    slot->close_reason = P2P_CLOSE_SESSION_END;
    slot->cmd_run = 0;
    slot->flags = 0;
    slot->handle = -1;
    slot->state = P2P_SLOT_FREE;
  }
  PR_NOTICE("init over session[%d]", handle);
  p2p_seq_num(42, handle, true);
  --p2p_transfer()->online_sessions;
}

// Receive results taken as the end of the session. Any other negative result except a timeout is
// logged, and the loop goes on.
bool closed_by_client(int rc) {
  return rc == -1 || rc == RTC_ERR_INVALID || rc == RTC_ERR_NO_SESSION || rc == -12 || rc == RTC_ERR_CLOSED ||
         rc == -14;
}

// Counts each command thread from just before its creation to the very end of sessions_proc.
std::atomic<int32_t> g_session_threads{0};

// Each pass reads at most what the current record still lacks, so one read never takes bytes of
// the next record. A too-long payload ends the session. A record with a wrong magic is dropped
// after its payload is consumed, which keeps the stream aligned. The loop runs while cmd_run stays
// 1.
void sessions_proc(void* arg) {
  auto* slot = static_cast<ipc_p2p_session_t*>(arg);
  const int handle = slot->handle.load();
  PR_NOTICE("New Thread To proc New Session:%d", handle);
  slot->state = P2P_SLOT_CONNECTED;
  slot->cmd_running = 1;
  p2p_cmd_reader_t reader;
  p2p_cmd_reader_reset(&reader);
  for (uint32_t pass = 1; slot->cmd_run.load() == 1; ++pass) {
    if (pass % 100 == 0) PR_DEBUG("session [%d] alive", handle);
    uint32_t room = 0;
    uint8_t* at = p2p_cmd_reader_room(&reader, &room);
    int len = static_cast<int>(room);
    const int rc = zubo_p2p_rtc_recv_data(handle, 0, reinterpret_cast<char*>(at), &len, kReadWaitMs);
    if (closed_by_client(rc)) {
      PR_NOTICE("session[%d] was close by client ret[%d]", handle, rc);
      break;
    }
    if (rc == RTC_ERR_TIMEOUT) continue;
    if (rc < 0) {
      PR_ERR("session[%d] ###### error ret = [%d]", handle, rc);
      continue;
    }
    const int got = p2p_cmd_reader_add(&reader, static_cast<uint32_t>(len), handle);
    if (got == P2P_CMD_TOO_LONG) break;
    if (got == P2P_CMD_MORE) continue;
    // A record with a wrong magic is refused: neither run nor answered.
    if (got == P2P_CMD_RECORD && p2p_event_cb() == nullptr) {
      PR_ERR("event call back not init");
    } else if (got == P2P_CMD_RECORD) {
      dispatch(slot, &reader.head, reader.words);
    }
    // Resetting after each whole record, dispatched or not, zeroes the words, so a shorter next
    // payload reads 0 past its end.
    p2p_cmd_reader_reset(&reader);
  }
  session_all_stop(slot);
  slot->cmd_running = 0;
  session_init(slot);
  // Last: the slot is not touched after this (the service may free it).
  --g_session_threads;
}

}  // namespace

// want starts at the 20-byte header size. The memset zeroes the words array, which handlers rely
// on past the payload.
void p2p_cmd_reader_reset(p2p_cmd_reader_t* r) {
  memset(r, 0, sizeof(*r));
  r->want = sizeof(p2p_cmd_head_t);
}

// The room is what the current target still lacks: first the header, then the header plus payload.
uint8_t* p2p_cmd_reader_room(p2p_cmd_reader_t* r, uint32_t* len) {
  *len = r->want - r->got;
  return r->buf + r->got;
}

// Bytes beyond the room are clamped and logged. Example: a header with len 8 raises want from 20
// to 28, and the record is whole once got reaches 28. The payload is read even under a wrong
// magic, so the next header starts at the right byte. Any len up to 240 fits both buf and words.
int p2p_cmd_reader_add(p2p_cmd_reader_t* r, uint32_t n, int handle) {
  if (n > r->want - r->got) {
    PR_ERR("session[%d] read data error", handle);
    n = r->want - r->got;
  }
  r->got += n;
  if (r->got < r->want) return P2P_CMD_MORE;
  if (!r->have_head) {
    r->have_head = true;
    memcpy(&r->head, r->buf, sizeof(r->head));
    if (r->head.magic != P2P_MAGIC) PR_ERR("session[%d] read data error mark[0x%x]", handle, r->head.magic);
    if (r->head.len > P2P_CMD_PAYLOAD_MAX) {
      PR_ERR("session[%d] payload too long [%u]", handle, r->head.len);
      return P2P_CMD_TOO_LONG;
    }
    r->want += r->head.len;
    if (r->got < r->want) return P2P_CMD_MORE;
  }
  // Copies exactly len bytes; the words after them keep the zeroes from the reset.
  memcpy(r->words, r->buf + sizeof(r->head), r->head.len);
  return r->head.magic == P2P_MAGIC ? P2P_CMD_RECORD : P2P_CMD_BAD_MAGIC;
}

// The answer header copies the request (magic, req_id, cmd, sub), with reserved set to 1 and len
// set to the payload size. The write happens under send_mutex, so answers from different threads
// do not interleave. A slot that is not open gets nothing sent, and 0 is still returned.
int __p2p_session_pack_resp(ipc_p2p_session_t* slot, const p2p_cmd_head_t* req, const void* payload, uint32_t len) {
  if (slot == nullptr || req == nullptr || (payload == nullptr && len > 0)) {
    PR_ERR("param error");
    return -2;
  }
  const uint32_t total = static_cast<uint32_t>(sizeof(p2p_cmd_head_t)) + len;
  auto* out = static_cast<uint8_t*>(Malloc(static_cast<int>(total)));
  if (out == nullptr) {
    PR_ERR("malloc failed len[%u]", total);
    return -3;
  }
  p2p_cmd_head_t head = *req;
  head.reserved = 1;
  head.len = len;
  memcpy(out, &head, sizeof(head));
  if (len > 0) memcpy(out + sizeof(head), payload, len);
  int rc = 0;
  {
    std::lock_guard lock(slot->send_mutex);
    if (slot->open.load() == 1) {
      rc = zubo_p2p_rtc_send_data(slot->handle.load(), 0, reinterpret_cast<const char*>(out), static_cast<int>(total),
                                  -1);
      if (rc < 0) PR_ERR("p2p Write failed ret = %d", rc);
    }
  }
  Free(out);
  return rc < 0 ? rc : 0;
}

// Needs two polls in a row with sending at 0, 30 ms apart, so the shortest wait is one sleep. It
// gives up after 300 polls (about 9 s) and returns either way, with no result to tell the two
// apart.
void __p2p_wait_concurr_idle(ipc_p2p_session_t* slot) {
  int idle = 0;
  int polls = 0;
  while (idle < 2 && polls < 300) {
    ++polls;
    idle = slot->sending.load() == 0 ? idle + 1 : 0;
    if (idle >= 2) break;
    if (polls % 100 == 0) PR_NOTICE("session[%d] wait ...", slot->handle.load());
    uni_system_sleep(30);
  }
  PR_DEBUG("session[%d] concurr idle[%d][%d]", slot->handle.load(), idle, polls);
}

// Only the owning session can stop talk-back. speaker_started is cleared only when the callback
// returns 0. With no callback, raise gives 99, so talk-back stays started.
int __p2p_session_trans_speaker_stop(ipc_p2p_session_t* slot) {
  if (slot == nullptr) {
    PR_ERR("param error");
    return -2;
  }
  ipc_p2p_transfer_t* svc = p2p_transfer();
  if (svc->speaker_started.load() == 0) {
    PR_DEBUG("speaker not start");
    return -1;
  }
  if (svc->speaker_owner.load() != slot->handle.load()) {
    PR_ERR("speaker session not match [%d] [%d]", svc->speaker_owner.load(), slot->handle.load());
    return -1;
  }
  TransferEventSession args{1};
  const int rc = raise(TRANS_SPEAKER_STOP, &args);
  if (rc == 0) svc->speaker_started = 0;
  PR_NOTICE("TRANS_SPEAKER_Stop return %d\n", rc);
  return rc;
}

// The count is raised before the thread exists, so p2p_session_threads cannot read 0 while a new
// thread is still to use the slot; it is undone if creation fails.
int p2p_session_start(ipc_p2p_session_t* slot) {
  ++g_session_threads;
  const int rc = p2p_slot_thread_start("p2p_sess", sessions_proc, slot);
  if (rc != 0) --g_session_threads;
  return rc;
}

int p2p_session_threads() { return g_session_threads.load(); }
