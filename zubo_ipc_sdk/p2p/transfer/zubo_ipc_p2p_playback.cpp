// Playback and download sending.
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_playback.h"

#include <cstdlib>
#include <initializer_list>
#include <vector>
#include <cstring>

#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_g711_rtp.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_h264_rtp.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_sender.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"
#include "zubo_ipc_sdk/stream_storage/ss_playback.h"

namespace {

// Status word placed last in answer payloads: kStatusDone (3) for success, kStatusFailed (2) for a
// refusal or a failure. kDownloadWaitMs is the pause between buffer checks while the download
// channel's send buffer is too full.
constexpr uint32_t kStatusDone = 3;
constexpr uint32_t kStatusFailed = 2;
constexpr uint32_t kDownloadWaitMs = 100;

// Gate for the playback push and download entries: true only when the transfer module's inited
// flag is exactly 1, and logs otherwise.
bool inited() {
  if (p2p_transfer()->inited.load() == 1) return true;
  PR_ERR("The Transfer Module Is Not Inited");
  return false;
}

// Maps a session number to its slot. Negative numbers, numbers at or past max_sessions and a
// missing slot array all give nullptr, so with max_sessions 4 only 0 to 3 pass.
ipc_p2p_session_t* slot_at(int session) {
  ipc_p2p_session_t* slots = p2p_slots();
  if (slots == nullptr || session < 0 || static_cast<uint32_t>(session) >= p2p_transfer()->max_sessions) {
    PR_ERR("client num [%d]", session);
    return nullptr;
  }
  return &slots[session];
}

// State and flags are read as a pair under the slot lock, so a caller never sees a state from
// before a change and flags from after it, as zubo_ipc_playback_send_finish changes both.
void state_of(ipc_p2p_session_t* slot, uint32_t* state, uint32_t* flags) {
  MutexGuard guard(slot->lock);
  *state = slot->state.load();
  *flags = slot->flags.load();
}

// Answers a saved request header, with its sub-command replaced when sub >= 0.
void answer_saved(ipc_p2p_session_t* slot, const uint8_t* saved, int sub, std::initializer_list<uint32_t> words) {
  // The saved request bytes are copied into a local head, so the stored request stays as it was
  // for later answers.
  p2p_cmd_head_t head;
  std::memcpy(&head, saved, sizeof head);
  if (sub >= 0) head.sub = static_cast<uint16_t>(sub);
  // The payload goes out as 4-byte words, so {index, 3} is sent as 8 bytes.
  const std::vector<uint32_t> payload(words);
  __p2p_session_pack_resp(slot, &head, payload.data(), static_cast<uint32_t>(payload.size() * 4));
}

// Answers the request saved in pb_request; its req_id is read first only for the log.
void answer_pb_finish(ipc_p2p_session_t* slot, int sub, std::initializer_list<uint32_t> words) {
  p2p_cmd_head_t head;
  std::memcpy(&head, slot->pb_request, sizeof head);
  PR_NOTICE("pb finish session[%d] client[%u] pbIndex[%u] reqId[%u]", slot->handle.load(), slot->index, slot->index,
            head.req_id);
  answer_saved(slot, slot->pb_request, sub, words);
}

// A slot in use: -1 (logged) when it is free.
bool occupied(ipc_p2p_session_t* slot) {
  const uint32_t state = slot->state.load();
  // Any state other than P2P_SLOT_FREE counts, including a connected slot that is not streaming.
  if (state != P2P_SLOT_FREE) return true;
  PR_ERR("sesion running status[%u]", state);
  return false;
}

uint32_t download_buffer_size() {
  // The download buffer is sized for the largest ring-buffer frame; an all-ones maximum is
  // replaced by ZUBO_RTP_DEFAULT_MAX_FRAME.
  const uint32_t max = zubo_ipc_ring_buffer_get_max_frame_size();
  return max == 0xFFFFFFFFu ? ZUBO_RTP_DEFAULT_MAX_FRAME : max;
}

// Download start: w[2] and w[3] go to the event callback with the slot index, the request is saved
// and a fresh buffer is allocated. The 11-word answer is w[0], the media table's video codec, fps,
// width and height, audio codec, sample rate, channels and data bits, a zero, and the status.
void download_start(ipc_p2p_session_t* slot, const p2p_cmd_head_t* req, const uint32_t* w) {
  TransferEventDownload args{slot->index, w[2], w[3]};
  // The callback fires before the allocation, so it runs even when malloc fails afterwards.
  if (P2pEventCb cb = p2p_event_cb(); cb != nullptr) cb(TRANS_DOWNLOAD_START, &args);
  PR_NOTICE("update reqId[%u]", req->req_id);
  uint32_t status = kStatusDone;
  {
    MutexGuard guard(slot->lock);
    // The saved header and dl_req_id are stamped into every downloaded frame, and the later finish
    // and failure answers reuse them.
    std::memcpy(slot->dl_request, req, sizeof(*req));
    slot->dl_req_id = req->req_id;
    // A buffer left from an earlier start is freed first, so a second start does not leak it.
    if (slot->dl_buf != nullptr) {
      PR_ERR("unlikely error");
      std::free(slot->dl_buf);
      slot->dl_buf = nullptr;
      slot->dl_buf_size = 0;
    }
    const uint32_t size = download_buffer_size();
    slot->dl_buf = static_cast<uint8_t*>(std::malloc(size));
    // On failure dl_buf stays null and dl_buf_size 0, so later data and status calls refuse with
    // "download not start"; the answer carries kStatusFailed.
    if (slot->dl_buf == nullptr) {
      PR_ERR("malloc failed");
      status = kStatusFailed;
    } else {
      slot->dl_buf_size = size;
    }
  }
  const uint32_t* media = p2p_transfer()->media;
  const uint32_t answer[11] = {w[0],
                               media[P2P_MT_VCODEC],
                               media[P2P_MT_FPS],
                               media[P2P_MT_WIDTH],
                               media[P2P_MT_HEIGHT],
                               media[P2P_MT_ACODEC],
                               media[P2P_MT_ASAMPLE],
                               media[P2P_MT_ACHANNEL],
                               media[P2P_MT_ADATABITS],
                               0,
                               status};
  // The answer is 11 words, 44 bytes.
  __p2p_session_pack_resp(slot, req, answer, sizeof answer);
}

// The checks both playback pushes make: 0 with the session's slot, state and
// flags, else the push's result.
int push_slot(int session, const void* frame, ipc_p2p_session_t** slot, uint32_t* state, uint32_t* flags) {
  // Codes: -1 module not inited or slot free; -2 bad session number or null frame. The callers add
  // -6 for a state or flag mismatch.
  if (!inited()) return -1;
  *slot = slot_at(session);
  if (*slot == nullptr) return -2;
  if (frame == nullptr) {
    PR_ERR("pb input video frame invalid");
    return -2;
  }
  if (!occupied(*slot)) return -1;
  state_of(*slot, state, flags);
  return 0;
}

}  // namespace

// Pushes one playback video frame: push_slot's code, -6 unless the slot is streaming with playback
// on, otherwise the packer's result.
int zubo_ipc_playback_send_video_frame(int session, PlaybackVideoFrame* frame) {
  ipc_p2p_session_t* slot = nullptr;
  uint32_t state = 0, flags = 0;
  if (const int rc = push_slot(session, frame, &slot, &state, &flags); rc != 0) return rc;
  if (state != P2P_SLOT_STREAMING || (flags & P2P_FLAG_PLAYBACK) == 0) return -6;
  slot->video_ts = frame->timestamp;
  // A zero pts falls back to the timestamp times 1000, so timestamp 1500 gives pts 1500000.
  // video_ts and key_frame feed __p2p_ext_protocol_pack, which builds the 36-byte I-frame header
  // only when key_frame is 1.
  slot->video_pts = frame->pts != 0 ? frame->pts : frame->timestamp * 1000;
  const bool key = frame->frameType == 1;
  slot->key_frame = key ? 1 : 0;
  const uint32_t iframes = key ? ++slot->iframe_cnt : slot->iframe_cnt.load();
  slot->sending = 1;
  // Only MEDIA_CODEC_VIDEO_H265 picks the H.265 packer; any other codec is packed as H.264.
  const int rc = frame->codec == MEDIA_CODEC_VIDEO_H265
                     ? __p2p_pack_h265_rtp_and_send(frame->data, frame->size, slot->index)
                     : __p2p_pack_h264_rtp_and_send(frame->data, frame->size, slot->index);
  slot->sending = 0;
  if (rc != 0) PR_ERR("pb video send error");
  if (key && iframes % 30 == 0) PR_DEBUG("pb video send cnt[%u]", iframes);
  return rc;
}

int zubo_ipc_playback_send_audio_frame(int session, PlaybackAudioFrame* frame) {
  ipc_p2p_session_t* slot = nullptr;
  uint32_t state = 0, flags = 0;
  if (const int rc = push_slot(session, frame, &slot, &state, &flags); rc != 0) return rc;
  if (state != P2P_SLOT_STREAMING) return -6;
  // With playback audio off the frame is dropped with 0, not -6, so a muted stream is not reported
  // as an error.
  if ((flags & P2P_FLAG_PB_AUDIO) == 0) return 0;
  slot->audio_ts = frame->timestamp;
  slot->audio_pts = frame->pts != 0 ? frame->pts : frame->timestamp * 1000;
  // A codec that maps to neither AAC nor PCM/G.711 leaves rc at -1 and sends nothing.
  const uint32_t codec = __p2p_audio_codec_trans(static_cast<int32_t>(frame->codec));
  int rc = -1;
  slot->sending = 1;
  if (codec == P2P_AUDIO_AAC) {
    rc = __p2p_pack_aac_rtp_and_send(frame->data, frame->size, slot->index);
  } else if (codec == P2P_AUDIO_PCM || codec == ZUBO_P2P_AUDIO_G711U || codec == ZUBO_P2P_AUDIO_G711A) {
    rc = __p2p_pack_g711_rtp_and_send(frame->data, frame->size, codec, slot->index);
  }
  slot->sending = 0;
  if (rc == 0) {
    // audio_cnt is the same counter the live sender thread advances.
    const uint32_t count = ++slot->audio_cnt;
    if (count % 100 == 0) PR_DEBUG("session[%d] audio Frame Send type[%u] count[%u]", slot->handle.load(), codec, count);
  }
  return rc;
}

// Ends playback: clearing the flags and going back to CONNECTED under the lock stops the sender
// thread's sends, and makes pending __p2p_send_rtp_data waits return 0 because no stream flag is
// left. The saved playback request is then answered with {index, 3}.
int zubo_ipc_playback_send_finish(int session) {
  ipc_p2p_session_t* slot = slot_at(session);
  if (slot == nullptr) return -2;
  {
    MutexGuard guard(slot->lock);
    // A free slot returns 0 with no answer.
    if (slot->state.load() == P2P_SLOT_FREE) return 0;  // no session: nothing to finish
    PR_NOTICE("client[%d]finish", session);
    slot->flags = 0;
    slot->state = P2P_SLOT_CONNECTED;
  }
  // The answer is built outside the lock; sub -1 keeps the saved sub-command.
  answer_pb_finish(slot, -1, {slot->index, kStatusDone});
  return 0;
}

// Answers the saved playback request with sub-command 6 and {index, 6, start, end, 0}. Unlike
// finish, state and flags stay as they are, so playback goes on. Only slots that are occupied and
// have the playback flag get an answer.
int zubo_ipc_playback_send_fragment_end(int session, const TransferFragment* fragment) {
  ipc_p2p_session_t* slot = slot_at(session);
  if (slot == nullptr || fragment == nullptr) return -2;
  uint32_t state = 0, flags = 0;
  state_of(slot, &state, &flags);
  const uint32_t start = fragment->start;
  const uint32_t end = fragment->end;
  PR_NOTICE("client[%d] fragment end [%u-%u][%u-%u]", session, start, end, state, flags);
  if (state == P2P_SLOT_FREE || (flags & P2P_FLAG_PLAYBACK) == 0) {
    PR_ERR("sesion running status[%u] cur cmd[%u]", state, flags);
    return -2;
  }
  answer_pb_finish(slot, 6, {slot->index, 6, start, end, 0});
  return 0;
}

void p2p_download_ctrl(ipc_p2p_session_t* slot, const p2p_cmd_head_t* req, const uint32_t* w) {
  static constexpr const char* kRepeated[] = {"session[%d] dl already started", "session[%d] dl already stop",
                                              "session[%d] dl already pause", "session[%d] dl already resume",
                                              "session[%d] dl already cancle"};
  static constexpr p2p_transfer_event_e kEvents[] = {TRANS_DOWNLOAD_START, TRANS_DOWNLOAD_STOP, TRANS_DOWNLOAD_PAUSE,
                                                     TRANS_DOWNLOAD_RESUME, TRANS_DOWNLOAD_CANCLE};
  // w[1] is the operation: 0 start, 1 stop, 2 pause, 3 resume, 4 cancel, and it indexes kRepeated
  // and kEvents. Larger values are ignored without an answer.
  const uint32_t op = w[1];
  if (op > 4) return;
  // The state word of a download; nothing records one, so no operation repeats.
  if (slot->dl_state.load() == op + 1) {
    PR_NOTICE(kRepeated[op], slot->handle.load());
    if (op == 0) {
      // A repeated start still answers in the 11-word shape of a start, zero-filled, with the
      // failure status.
      const uint32_t answer[11] = {w[0], 0, 0, 0, 0, 0, 0, 0, 0, 0, kStatusFailed};
      __p2p_session_pack_resp(slot, req, answer, sizeof answer);
    } else {
      const uint32_t answer[3] = {w[0], op, kStatusFailed};
      __p2p_session_pack_resp(slot, req, answer, sizeof answer);
    }
    return;
  }
  if (op == 0) {
    download_start(slot, req, w);
    return;
  }
  // Operations 1 to 4 only fire the event and answer {w[0], op, 3}; the download buffer is left
  // alone.
  TransferEventSession args{slot->index};
  if (P2pEventCb cb = p2p_event_cb(); cb != nullptr) cb(kEvents[op], &args);
  const uint32_t answer[3] = {w[0], op, kStatusDone};
  __p2p_session_pack_resp(slot, req, answer, sizeof answer);
}

// Copies one frame behind a 32-byte header into dl_buf and writes the whole thing on channel 3 in
// chunks of at most 1250 bytes.
int zubo_ipc_4_app_download_data(int session, const media_frame_header_t* header, const uint8_t* data) {
  if (!inited()) return -1;
  if (header == nullptr || data == nullptr) {
    PR_ERR("input pram error");
    return -2;
  }
  ipc_p2p_session_t* slot = slot_at(session);
  if (slot == nullptr) return -2;
  if (!occupied(slot)) return -1;
  uint8_t* buf = slot->dl_buf;
  if (buf == nullptr) {
    PR_ERR("client [%d] download not start", session);
    return -1;
  }
  const uint32_t type = header->type;
  const uint32_t size = header->size;
  // The frame must fit after the header, so a 1000000-byte buffer takes frames of at most 999968
  // bytes.
  if (size > slot->dl_buf_size - P2P_DOWNLOAD_HEAD_SIZE) {
    PR_ERR("frame size[%u] beyond the download buffer[%u]", size, slot->dl_buf_size);
    return -2;
  }
  // Header layout in host byte order: type at 0, size at 4, timestamp at 8, pts at 16, download
  // request id at 24, and a zero word at 28.
  std::memcpy(buf, &type, 4);
  std::memcpy(buf + 4, &size, 4);
  std::memcpy(buf + 8, &header->timestamp, 8);
  std::memcpy(buf + 16, &header->pts, 8);
  std::memcpy(buf + 24, &slot->dl_req_id, 4);
  std::memset(buf + 28, 0, 4);
  std::memcpy(buf + P2P_DOWNLOAD_HEAD_SIZE, data, size);
  const uint32_t total = size + P2P_DOWNLOAD_HEAD_SIZE;
  // The count rounds up: a 3000-byte frame totals 3032 bytes and goes out as 1250, 1250 and 532.
  const uint32_t chunks = (total + P2P_DOWNLOAD_CHUNK - 1) / P2P_DOWNLOAD_CHUNK;
  PR_DEBUG("frame type[%u] size[%u] totol len[%u] spilt[%u]", type, size, total, chunks);
  for (uint32_t k = 0; k < chunks; ++k) {
    const uint32_t at = k * P2P_DOWNLOAD_CHUNK;
    const int len = static_cast<int>(total - at < P2P_DOWNLOAD_CHUNK ? total - at : P2P_DOWNLOAD_CHUNK);
    // A chunk loops until it is written. It returns -1 as soon as the session is no longer open,
    // and waits 100 ms while the library reports more than P2P_SEND_EXCESS_MAX bytes pending.
    for (;;) {
      if (slot->open.load() != 1) return -1;
      const int handle = slot->handle.load();
      int sendExcess = 0;
      int recvExcess = 0;
      if (zubo_p2p_rtc_check_buffer(handle, P2P_DOWNLOAD_CHANNEL, &sendExcess, &recvExcess) != 0) {
        PR_ERR("Check_Buffer failed session[%d]", handle);
        PR_ERR("send failed to app");
        // A failed check answers the saved download request with sub-command 0 and {0, 0, 2}
        // before returning -1.
        answer_saved(slot, slot->dl_request, 0, {0, 0, kStatusFailed});
        return -1;
      }
      if (sendExcess > P2P_SEND_EXCESS_MAX) {
        PR_DEBUG("buffer[%d] size too big", sendExcess);
        uni_system_sleep(kDownloadWaitMs);
        continue;
      }
      const int written =
          zubo_p2p_rtc_send_data(handle, P2P_DOWNLOAD_CHANNEL, reinterpret_cast<const char*>(buf + at), len, -1);
      // A short write counts as a failure; the chunk is not retried.
      if (written != len) {
        PR_ERR("Write data failed [%d][%d]", written, len);
        PR_ERR("send failed to app");
        answer_saved(slot, slot->dl_request, 0, {0, 0, kStatusFailed});
        return -1;
      }
      break;
    }
  }
  return 0;
}

int zubo_ipc_4_app_download_status(int session, int status) {
  if (!inited()) return -1;
  ipc_p2p_session_t* slot = slot_at(session);
  if (slot == nullptr) return -2;
  if (!occupied(slot)) return -1;
  if (slot->dl_buf == nullptr) {
    PR_ERR("client [%d] download not start", session);
    return -1;
  }
  // Only P2P_DOWNLOAD_FINISHED acts: it answers the saved download request with sub-command 1 and
  // {0, 1, 3}. Any other status returns 0 with no answer, and the buffer is not freed here.
  if (status == P2P_DOWNLOAD_FINISHED) {
    PR_NOTICE("send finish to app");
    p2p_seq_none(40, false);
    answer_saved(slot, slot->dl_request, 1, {0, 1, kStatusDone});
  }
  return 0;
}
