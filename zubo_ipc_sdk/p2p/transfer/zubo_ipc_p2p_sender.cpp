// Live frame sender and the packing and writing routines shared with playback.
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_sender.h"

#include <cstring>

#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_aac_rtp.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_g711_rtp.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_h264_rtp.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"

namespace {

// With none of these flags set, __p2p_send_rtp_data returns 0 without writing, so any one of them
// makes the slot count as a stream.
constexpr uint32_t kStreamFlags = P2P_FLAG_LIVE_VIDEO | P2P_FLAG_LIVE_AUDIO | P2P_FLAG_PLAYBACK | P2P_FLAG_PB_AUDIO;
constexpr int kVideoChannel = 1;
constexpr int kAudioChannel = 2;

template <typename T>
void put(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);  // the wire is little-endian, as the host
}

// Takes an unsigned index, so only the upper bound needs checking, and logs nothing; callers log
// themselves.
ipc_p2p_session_t* slot_at(uint32_t index) {
  ipc_p2p_session_t* slots = p2p_slots();
  if (slots == nullptr || index >= p2p_transfer()->max_sessions) return nullptr;
  return &slots[index];
}

// The ring-buffer read a frame came from: its bytes are checked after use.
struct RingRead {
  // The ring channel and reader id that are passed back to zubo_ipc_ring_buffer_frame_intact.
  int channel;
  int user;
};

bool intact(const RingRead* read) {
  // A null read, as for frames the application pushes, always counts as intact; a ring read counts
  // only when the buffer reports 1.
  return read == nullptr || zubo_ipc_ring_buffer_frame_intact(read->channel, read->user) == 1;
}

// Header to the front of the packet already in the channel's buffer, the packet
// length into its last word, then the write.
int write_packet(ipc_p2p_session_t* slot, int channel, const uint8_t* header, uint32_t headerLen, int packetLen) {
  // The packer has already put the packet at buf + headerLen. With a 28-byte header and a
  // 1262-byte packet, 1262 goes into bytes 24 to 27 and the stored length becomes 1290.
  uint8_t* buf = channel == kVideoChannel ? slot->video_pkt : slot->audio_pkt;
  std::memcpy(buf, header, headerLen);
  put<uint32_t>(buf + headerLen - 4, static_cast<uint32_t>(packetLen));
  (channel == kVideoChannel ? slot->video_pkt_len : slot->audio_pkt_len) = headerLen + static_cast<uint32_t>(packetLen);
  return __p2p_send_rtp_data(slot->index, channel);
}

// Builds the frame header, copies the frame into frame_buf, checks that it is intact, then walks
// its Annex-B NAL units, packing each one into one or more packets that are written in order.
int pack_video_and_send(const uint8_t* data, uint32_t len, uint32_t index, bool h265, const RingRead* read) {
  if (data == nullptr) {
    PR_ERR("input error");
    return -2;
  }
  ipc_p2p_session_t* slot = slot_at(index);
  if (slot == nullptr) {
    PR_ERR("client num [%u]", index);
    return -2;
  }
  if (len > zubo_ipc_rtp_max_frame_size()) {
    PR_ERR("frame len too big[%u]", len);
    return -2;
  }
  if (slot->frame_buf == nullptr || slot->video_pkt == nullptr) {
    PR_ERR("input error");  // the stream's buffers are not there
    return -2;
  }
  // The header is built first from the key_frame and video_ts the caller just set, and every
  // packet of the frame reuses it.
  uint8_t header[P2P_FRAME_HEAD_EXT];
  uint32_t headerLen = 0;
  __p2p_ext_protocol_pack(index, 0, header, &headerLen);
  // The node is copied before the intact check, so the check tells whether the ring buffer's
  // writer overwrote the node during the copy. A torn frame returns before any packet goes out.
  std::memcpy(slot->frame_buf, data, len);
  slot->frame_len = len;
  if (!intact(read)) return P2P_SEND_TORN;

  const auto packer = h265 ? zubo_ipc_pack_h265_rtp_pack : zubo_ipc_pack_h264_rtp_pack;
  // For H.265 a single packet may hold 2 bytes more.
  const int singleMax = h265 ? ZUBO_RTP_FRAGMENT_PAYLOAD + 2 : ZUBO_RTP_FRAGMENT_PAYLOAD;
  // The RTP timestamp is the low 32 bits of the pts.
  const uint32_t ts = static_cast<uint32_t>(slot->video_pts);
  uint8_t* frame = slot->frame_buf;
  const int total = static_cast<int>(len);
  for (int pos = 0; pos < total;) {
    int nalLen = 0;
    // off is where the next NAL unit starts in the remaining data and nalLen is its length. pos
    // advances by both, and a negative offset ends the frame with -2.
    const int off = zubo_ipc_get_nal_offset(frame + pos, total - pos, &nalLen);
    if (off < 0) {
      PR_ERR("video_frame_data not support");
      return -2;
    }
    zubo_ipc_nalu_t nalu{};
    if (zubo_ipc_get_annexb_nalu(&nalu, frame + pos + off, nalLen) != 0) {
      PR_ERR("get_annexb_nalu error offset [%d] nalLen[%d] data_len[%d]", pos + off, nalLen, total);
      return -2;
    }
    // One packet, or n = ceil((s - 1) / 1250) fragments: start, middles every
    // 1250, end (an empty end after a start that took everything).
    const int n = (nalu.len - 1 + ZUBO_RTP_FRAGMENT_PAYLOAD - 1) / ZUBO_RTP_FRAGMENT_PAYLOAD;
    const int pieces = nalu.len <= singleMax ? 1 : (n < 2 ? 2 : n);
    for (int k = 0; k < pieces; ++k) {
      const int kind = pieces == 1 ? ZUBO_RTP_PACK_SINGLE
                       : k == 0    ? ZUBO_RTP_PACK_FU_START
                       : k + 1 == pieces ? ZUBO_RTP_PACK_FU_END
                                         : ZUBO_RTP_PACK_FU_MIDDLE;
      int packetLen = 0;
      // Piece k starts 1250 * k bytes into the NAL unit.
      if (packer(&nalu, ZUBO_RTP_FRAGMENT_PAYLOAD * k, kind, slot->video_pkt + headerLen, &packetLen, ts,
                 static_cast<int>(index)) != 0) {
        PR_ERR("pack h264 error");
        return P2P_SEND_PACK_FAILED;
      }
      const int rc = write_packet(slot, kVideoChannel, header, headerLen, packetLen);
      // A failed write stops the frame; packets already written stay sent.
      if (rc != 0) return rc;
    }
    pos += off + nalLen;
  }
  return 0;
}

int pack_pcm_and_send(const uint8_t* data, uint32_t len, uint32_t codec, uint32_t index, const RingRead* read) {
  ipc_p2p_session_t* slot = slot_at(index);
  if (data == nullptr || slot == nullptr) {
    PR_ERR("data[%p] client num [%u]", static_cast<const void*>(data), index);
    return -2;
  }
  // 1330 bytes is P2P_PCM_PAYLOAD_MAX.
  if (len > P2P_PCM_PAYLOAD_MAX) {
    PR_ERR("data too big %u", len);
    return -2;
  }
  if (slot->audio_pkt == nullptr) return -2;
  uint8_t header[P2P_FRAME_HEAD_EXT];
  uint32_t headerLen = 0;
  __p2p_ext_protocol_pack(index, 1, header, &headerLen);
  int packetLen = 0;
  // The packer reads straight from the ring node, so the intact check after packing covers
  // everything the packet took.
  if (zubo_ipc_pack_pcm_rtp(data, static_cast<int>(len), static_cast<int>(codec), &packetLen,
                            slot->audio_pkt + headerLen, static_cast<uint32_t>(slot->audio_pts),
                            static_cast<int>(index)) != 0) {
    PR_ERR("zubo_ipc_pack_pcm_rtp failed");
    return P2P_SEND_PACK_FAILED;
  }
  if (!intact(read)) return P2P_SEND_TORN;
  return write_packet(slot, kAudioChannel, header, headerLen, packetLen);
}

int pack_aac_and_send(const uint8_t* data, uint32_t len, uint32_t index, const RingRead* read) {
  ipc_p2p_session_t* slot = slot_at(index);
  if (data == nullptr || slot == nullptr || slot->audio_pkt == nullptr) {
    PR_ERR("data[%p] client num [%u]", static_cast<const void*>(data), index);
    return -2;
  }
  PR_DEBUG("aac audio len[%u]", len);
  uint8_t header[P2P_FRAME_HEAD_EXT];
  uint32_t headerLen = 0;
  __p2p_ext_protocol_pack(index, 1, header, &headerLen);
  int rc = 0;
  // Scans byte by byte for ADTS headers; bytes after the last whole header are ignored.
  for (uint32_t pos = 0; pos + ZUBO_ADTS_HEADER_LEN <= len;) {
    zubo_ipc_adts_header_t adts{};
    if (zubo_ipc_parse_adts_header(data + pos, &adts) != 0 || adts.aac_frame_length < ZUBO_ADTS_HEADER_LEN) {
      ++pos;  // no frame starts here
      continue;
    }
    const uint32_t frameLen = static_cast<uint32_t>(adts.aac_frame_length);
    // A frame that runs past the data aborts the rest of the block.
    if (frameLen > len - pos) {
      PR_ERR("calc len error parse index[%u]aac_len[%u]len[%u]", pos, frameLen, len);
      return P2P_SEND_PACK_FAILED;
    }
    const uint32_t payload = frameLen - ZUBO_ADTS_HEADER_LEN;
    // An oversized AAC frame is skipped and the scan goes on after it.
    if (payload > P2P_AAC_PAYLOAD_MAX) {
      PR_ERR("aac data too big [%u] [%u]", P2P_AAC_PAYLOAD_MAX, frameLen);
      pos += frameLen;
      continue;
    }
    int packetLen = 0;
    zubo_ipc_pack_aac_rtp(data + pos + ZUBO_ADTS_HEADER_LEN, static_cast<int>(payload), &packetLen,
                          slot->audio_pkt + headerLen, static_cast<int>(index));
    if (!intact(read)) return P2P_SEND_TORN;
    rc = write_packet(slot, kAudioChannel, header, headerLen, packetLen);
    if (rc != 0) return rc;
    pos += frameLen;
  }
  // rc stays 0 when no ADTS frame was found.
  return rc;
}

// ---- Sender thread -------------------------------------------------------------

// Reads, packs and sends one live video frame; returns the send result, or 1
// when there was no frame.
int send_live_video(ipc_p2p_session_t* slot, bool retry) {
  const uint32_t index = slot->index;
  // The slot's live mode picks the ring channel. Each slot reads as its own ring user,
  // P2P_RING_USER_BASE + index, so it keeps its own read position.
  const int channel = static_cast<int>(p2p_live_channel(slot->live_mode.load()));
  const RingRead read{channel, static_cast<int>(P2P_RING_USER_BASE + index)};
  // retry asks the ring buffer for the same frame again after a -1 from the write.
  ring_buffer_node_t* node = zubo_ipc_ring_buffer_get_video_frame(channel, read.user, retry ? 1 : 0);
  if (node == nullptr) return 1;
  const uint64_t pts = node->pts != 0 ? node->pts : node->timestamp * 1000;
  slot->video_ts = node->timestamp;
  slot->video_pts = pts;
  const bool key = node->type == E_VIDEO_I_FRAME;
  slot->key_frame = key ? 1 : 0;
  const uint32_t iframes = key ? ++slot->iframe_cnt : slot->iframe_cnt.load();
  // The codec is looked up per channel in the media table; anything other than P2P_VIDEO_H265 is
  // packed as H.264.
  const bool h265 = p2p_transfer()->media[P2P_MT_VCODEC + channel] == P2P_VIDEO_H265;
  slot->sending = 1;
  const int rc = pack_video_and_send(node->data, node->size, index, h265, &read);
  slot->sending = 0;
  if (rc == 0 && key && iframes % 30 == 1) {
    PR_NOTICE("session[%d] I Frame Send ok len[%u] pts[%llu] count[%u]timestamp[%llu]", slot->handle.load(),
              node->size, static_cast<unsigned long long>(pts), iframes,
              static_cast<unsigned long long>(slot->video_ts));
    p2p_seq_num(32, slot->handle.load(), false);
  }
  if (rc == P2P_SEND_TORN) {
    PR_WARN("session[%d] video frame overwritten while sent, back to the newest I frame", slot->handle.load());
    zubo_ipc_ring_buffer_clean_user_state(channel, read.user);
  }
  return rc;
}

int send_live_audio(ipc_p2p_session_t* slot, bool retry, uint32_t codec) {
  const uint32_t index = slot->index;
  const RingRead read{E_CHANNEL_AUDIO, static_cast<int>(P2P_RING_USER_BASE + index)};
  ring_buffer_node_t* node = zubo_ipc_ring_buffer_get_audio_frame(read.channel, read.user, retry ? 1 : 0);
  if (node == nullptr) return 1;
  slot->audio_pts = node->pts != 0 ? node->pts : node->timestamp * 1000;
  slot->audio_ts = node->timestamp;
  int rc = 0;
  slot->sending = 1;
  if (codec == P2P_AUDIO_AAC) {
    rc = pack_aac_and_send(node->data, node->size, index, &read);
  } else if (codec == P2P_AUDIO_PCM || codec == ZUBO_P2P_AUDIO_G711U || codec == ZUBO_P2P_AUDIO_G711A) {
    rc = pack_pcm_and_send(node->data, node->size, codec, index, &read);
  }
  slot->sending = 0;
  return rc;
}

void video_send_proc(void* arg) {
  auto* slot = static_cast<ipc_p2p_session_t*>(arg);
  const uint32_t index = slot->index;
  // The audio codec is read once when the thread starts; a later change in the media table does
  // not reach a running thread.
  const uint32_t codec = p2p_transfer()->media[P2P_MT_ACODEC];
  const int handle = slot->handle.load();
  PR_NOTICE("cur send audio type[%u], into p2p video send, index %u", codec, index);
  p2p_seq_num(31, handle, false);
  uint32_t passes = 0, videoMisses = 0, audioMisses = 0, videoFailures = 0, audioFailures = 0;
  bool videoRetry = false, audioRetry = false;
  // The loop runs while sender_run is 1. Each pass sends at most one video and one audio frame,
  // then sleeps 5 ms, or 30 ms when neither live flag is set, for example during playback.
  while (slot->sender_run.load() == 1) {
    if (++passes % 1000 == 0) {
      PR_DEBUG("video send proc alive [%d][%u] stat[%u]cmd[%u]", handle, index, slot->state.load(),
               slot->flags.load());
    }
    uint32_t state = 0, flags = 0;
    {
      MutexGuard guard(slot->lock);
      state = slot->state.load();
      flags = slot->flags.load();
    }
    // A slot that is not streaming is polled every 20 ms.
    if (state != P2P_SLOT_STREAMING) {
      uni_system_sleep(20);
      continue;
    }
    if (flags & P2P_FLAG_LIVE_VIDEO) {
      const int rc = send_live_video(slot, videoRetry);
      // -1 comes from the refused buffer check in __p2p_send_rtp_data.
      videoRetry = rc == -1;  // the library refused the buffer check: the same frame again
      if (rc == 1) {
        if (++videoMisses % 1000 == 0) PR_DEBUG("no video data count = [%u]\n", videoMisses);
        uni_system_sleep(10);
      } else if (rc == -1 && ++videoFailures % 50 == 0) {
        PR_WARN("video send failed count = [%u]\n", videoFailures);
      }
    }
    if (flags & P2P_FLAG_LIVE_AUDIO) {
      const int rc = send_live_audio(slot, audioRetry, codec);
      audioRetry = rc == -1;
      if (rc == 1) {
        if (++audioMisses % 1000 == 0) PR_DEBUG("no audio data count = [%u]\n", audioMisses);
        uni_system_sleep(10);
      } else if (rc != 0) {
        if (++audioFailures % 50 == 0) PR_WARN("audio send failed count = [%u]", audioFailures);
      } else if (const uint32_t count = ++slot->audio_cnt; count % 100 == 0) {
        PR_DEBUG("session[%d] audio Frame Send type[%u] count[%u]", handle, codec, count);
        p2p_seq_num(33, handle, false);
      }
    }
    uni_system_sleep((flags & (P2P_FLAG_LIVE_VIDEO | P2P_FLAG_LIVE_AUDIO)) ? 5 : 30);
  }
  p2p_seq_num(34, handle, false);
  // Cleared last, pairing with p2p_sender_start setting it before the thread exists.
  slot->sender_running = 0;
}

}  // namespace

uint32_t p2p_live_channel(uint32_t liveMode) {
  // Live mode 1 reads channel 2 and mode 2 reads channel 1; modes 3 to 16, 0 and anything above 16
  // read channel 0.
  return (liveMode == 0 || liveMode > 16) ? 0 : live_mode_channel_table[liveMode - 1];
}

int __p2p_ext_protocol_pack(uint32_t index, int audio, uint8_t* header, uint32_t* headerLen) {
  if (header == nullptr || headerLen == nullptr) {
    PR_ERR("input error");
    return -1;
  }
  ipc_p2p_session_t* slot = slot_at(index);
  if (slot == nullptr) {
    PR_ERR("client num [%u]", index);
    return -1;
  }
  const uint32_t* media = p2p_transfer()->media;
  // Zeroing first means bytes 4 to 7, 20 to 23 and the tail of a P-frame header go out as zero.
  std::memset(header, 0, P2P_FRAME_HEAD_EXT);
  if (audio != 0) {
    put<uint32_t>(header, slot->audio_req_id.load());
    put<uint64_t>(header + 8, slot->audio_ts);
    put<uint32_t>(header + 16, 8);
    put<uint16_t>(header + 24, 2);
    put<uint16_t>(header + 26, static_cast<uint16_t>(media[P2P_MT_ASAMPLE]));
    put<uint16_t>(header + 28, static_cast<uint16_t>(media[P2P_MT_ACHANNEL]));
    put<uint16_t>(header + 30, static_cast<uint16_t>(media[P2P_MT_ADATABITS]));
    *headerLen = P2P_FRAME_HEAD_EXT;
    return 0;
  }
  put<uint32_t>(header, slot->video_req_id.load());
  put<uint64_t>(header + 8, slot->video_ts);
  // A P-frame header is 28 bytes, the request id and timestamp only; write_packet puts its length
  // word at 24.
  if (slot->key_frame == 0) {
    *headerLen = P2P_FRAME_HEAD_P;
    return 0;
  }
  // Width, height and fps come from the live mode's channel, and playback frames take them from
  // the slot's live mode as well.
  const uint32_t channel = p2p_live_channel(slot->live_mode.load());
  put<uint32_t>(header + 16, 8);
  put<uint16_t>(header + 24, 1);
  put<uint16_t>(header + 26, static_cast<uint16_t>(media[P2P_MT_WIDTH + channel]));
  put<uint16_t>(header + 28, static_cast<uint16_t>(media[P2P_MT_HEIGHT + channel]));
  put<uint16_t>(header + 30, static_cast<uint16_t>(media[P2P_MT_FPS + channel]));
  *headerLen = P2P_FRAME_HEAD_EXT;
  return 0;
}

int __p2p_pack_h264_rtp_and_send(const uint8_t* data, uint32_t len, uint32_t index) {
  return pack_video_and_send(data, len, index, false, nullptr);
}

int __p2p_pack_h265_rtp_and_send(const uint8_t* data, uint32_t len, uint32_t index) {
  return pack_video_and_send(data, len, index, true, nullptr);
}

int __p2p_pack_aac_rtp_and_send(const uint8_t* data, uint32_t len, uint32_t index) {
  return pack_aac_and_send(data, len, index, nullptr);
}

int __p2p_pack_g711_rtp_and_send(const uint8_t* data, uint32_t len, uint32_t codec, uint32_t index) {
  return pack_pcm_and_send(data, len, codec, index, nullptr);
}

int __p2p_send_rtp_data(uint32_t index, int channel) {
  ipc_p2p_session_t* slot = slot_at(index);
  if (slot == nullptr || (channel != kVideoChannel && channel != kAudioChannel)) {
    PR_ERR("input errorclient[%u]channel[%d]", index, channel);
    return -2;
  }
  // Each attempt holds the slot lock, which is released during the 20 ms sleep, so a finish can
  // clear the flags and end the wait with 0.
  for (uint32_t waits = 0;; ++waits) {
    {
      MutexGuard guard(slot->lock);
      const int handle = slot->handle.load();
      if (slot->open.load() == 0) {
        PR_ERR("session[%d] cmd", handle);
        return 0;
      }
      if ((slot->flags.load() & kStreamFlags) == 0) return 0;
      const uint8_t* buf = channel == kVideoChannel ? slot->video_pkt : slot->audio_pkt;
      const int len = static_cast<int>(channel == kVideoChannel ? slot->video_pkt_len : slot->audio_pkt_len);
      if (buf == nullptr) return -2;
      int sendExcess = 0;
      int recvExcess = 0;
      if (zubo_p2p_rtc_check_buffer(handle, channel, &sendExcess, &recvExcess) != 0) return -1;
      if (sendExcess <= P2P_SEND_EXCESS_MAX) {
        const int written = zubo_p2p_rtc_send_data(handle, channel, reinterpret_cast<const char*>(buf), len, -1);
        // A short write is only logged, and the result is still 0.
        if (written != len) PR_ERR("Write data failed [%d][%d]", written, len);
        return 0;
      }
      // Logs once every 100 waits, about every 2 s.
      if (waits % 100 == 0) {
        PR_NOTICE("Check_Buffer not enough buffer_size[%d] len[%d] session[%d] channel[%d]", sendExcess, len, handle,
                  channel);
      }
    }
    uni_system_sleep(20);
  }
}

int p2p_sender_start(ipc_p2p_session_t* slot) {
  // Running before the thread exists, so that a session ending at once waits for it.
  slot->sender_running = 1;
  const int rc = p2p_slot_thread_start("p2p_video", video_send_proc, slot);
  // On a failed start the flag is reset, so nothing waits for a thread that never ran.
  if (rc != 0) slot->sender_running = 0;
  return rc;
}

int zubo_ipc_live_send_video_frame(PlaybackVideoFrame* frame) {
  if (p2p_transfer()->inited.load() != 1) {
    PR_ERR("The Transfer Module Is Not Inited");
    return -1;
  }
  if (frame == nullptr) {
    PR_ERR("live input video frame invalid");
    return -2;
  }
  // Live video is packed only as H.264; any other codec is refused with -2.
  if (frame->codec != MEDIA_CODEC_VIDEO_H264) {
    PR_ERR("video_frame_type error[%u]", frame->codec);
    return -2;
  }
  int rc = 0;
  // Only the last streaming slot's result is returned, and 0 when no slot is streaming.
  for (uint32_t i = 0; i < p2p_transfer()->max_sessions; ++i) {
    ipc_p2p_session_t* slot = slot_at(i);
    uint32_t state = 0, flags = 0;
    {
      MutexGuard guard(slot->lock);
      state = slot->state.load();
      flags = slot->flags.load();
    }
    if (state != P2P_SLOT_STREAMING || (flags & P2P_FLAG_LIVE_VIDEO) == 0) continue;
    slot->video_ts = frame->timestamp;
    slot->video_pts = frame->pts != 0 ? frame->pts : frame->timestamp * 1000;
    slot->key_frame = frame->frameType == 1 ? 1 : 0;
    if (frame->frameType == 1) ++slot->iframe_cnt;
    slot->sending = 1;
    rc = __p2p_pack_h264_rtp_and_send(frame->data, frame->size, i);
    slot->sending = 0;
  }
  return rc;
}

int zubo_ipc_live_send_audio_frame(PlaybackAudioFrame* frame) {
  if (p2p_transfer()->inited.load() != 1) {
    PR_ERR("The Transfer Module Is Not Inited");
    return -1;
  }
  if (frame == nullptr) {
    PR_ERR("live input audio frame invalid");
    return -2;
  }
  const uint32_t codec = __p2p_audio_codec_trans(static_cast<int32_t>(frame->codec));
  int rc = 0;
  for (uint32_t i = 0; i < p2p_transfer()->max_sessions; ++i) {
    ipc_p2p_session_t* slot = slot_at(i);
    uint32_t flags = 0;
    {
      MutexGuard guard(slot->lock);
      flags = slot->flags.load();
    }
    // Only the live audio flag is checked, not the slot state.
    if ((flags & P2P_FLAG_LIVE_AUDIO) == 0) continue;
    slot->audio_ts = frame->timestamp;
    slot->audio_pts = frame->pts != 0 ? frame->pts : frame->timestamp * 1000;
    slot->sending = 1;
    if (codec == P2P_AUDIO_AAC) {
      rc = __p2p_pack_aac_rtp_and_send(frame->data, frame->size, i);
    } else if (codec == P2P_AUDIO_PCM || codec == ZUBO_P2P_AUDIO_G711U || codec == ZUBO_P2P_AUDIO_G711A) {
      rc = __p2p_pack_g711_rtp_and_send(frame->data, frame->size, codec, i);
    }
    slot->sending = 0;
  }
  return rc;
}
