// Data channels of a KCP session.
#include "p2p/src/zubo_rtc_channel.h"

#include <mbedtls/aes.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <random>

#include "p2p/src/ice/zubo_ice.h"
#include "p2p/src/kcp/ikcp.h"
#include "p2p/src/relay/zubo_tcp_session.h"
#include "p2p/src/relay/zubo_udp_session.h"
#include "p2p/src/stun/zubo_stun_auth.h"
#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_mbuf.h"
#include "p2p/src/zubo_misc.h"
#include "p2p/src/zubo_rtc_ctx.h"
#include "p2p/src/zubo_rtc_session.h"
#include "p2p/src/zubo_rtc_signaling.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_rtc_channel"

namespace {

// Used with piece to size each send buffer in queue_piece.
constexpr int kPieceRoom = 168;  // buffer bytes beyond the plaintext piece
constexpr int kWriteSleepMs = 20;
constexpr int kReadSleepMs = 10;
constexpr int kKcpMtu = 1400;
// Type and text limit of the records that drain_control passes on as signalling.
constexpr uint16_t kRecordSignaling = 1;
constexpr int kRecordTextMax = 16384;

// Atomic so rtc_channel_set_tap can change the tap while output runs on other threads.
std::atomic<rtc_datagram_tap_fn> g_tap{nullptr};

const rtc_aes_cb_t& hooks(const rtc_session_t* s) { return s->ctx->opt.cb.aes; }

uint64_t now_ms() { return zubo_p2p_misc_get_time_ms(); }

// Sets a first-event time once.
void mark_first(std::atomic<uint64_t>& slot) {
  // The exchange succeeds only while the slot is still 0, so the first caller's time is kept and
  // later calls change nothing.
  uint64_t zero = 0;
  slot.compare_exchange_strong(zero, now_ms());
}

bool equal_tags(const uint8_t* a, const uint8_t* b) {
  uint8_t diff = 0;
  // ORs the differences over every byte instead of stopping at the first mismatch, so the loop's
  // time does not depend on where the tags differ.
  for (int i = 0; i < RTC_TAG_LEN; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

// Uses the embedding program's hooks when create is set, otherwise mbedtls CBC. iv is updated in
// place, so callers pass a copy.
int encrypt_piece(rtc_channel_t* ch, int length, uint8_t iv[RTC_IV_LEN], const uint8_t* in, uint8_t* out) {
  const rtc_aes_cb_t& cb = hooks(ch->session);
  if (cb.create != nullptr) return cb.on_encrypt(ch->aes_enc, length, iv, in, out);
  return mbedtls_aes_crypt_cbc(static_cast<mbedtls_aes_context*>(ch->aes_enc), MBEDTLS_AES_ENCRYPT,
                               static_cast<size_t>(length), iv, in, out);
}

// Encrypts one piece into a buffer and hands it to KCP: 1 queued, 0 no buffer,
// -1 the encryption failed on every try.
int queue_piece(rtc_channel_t* ch, const uint8_t* data, int piece) {
  // A session that failed before its keys were set has nothing to encrypt with.
  if (ch->aes_enc == nullptr) return -1;
  // PKCS#7-style padding of 1 to 16 bytes, always at least one; piece 100 gives pad 12 and 112
  // bytes, and piece 32 gives a full extra block, 48 bytes.
  const int pad = 16 - piece % 16;
  const int padded = piece + pad;
  uint8_t plain[RTC_PIECE_MAX + 16];
  memcpy(plain, data, static_cast<size_t>(piece));
  memset(plain + piece, pad, static_cast<size_t>(pad));
  // Only a failed IV draw or a failed encryption retries, and each failed try frees its buffer
  // first; running out of buffers ends the call at once.
  for (int attempt = 0; attempt < RTC_ENCRYPT_TRIES; ++attempt) {
    zubo_p2p_mbuf* buf = zubo_p2p_mbuf_alloc(ch->send_buf, piece + kPieceRoom, IKCP_HEADROOM);
    if (buf == nullptr) return 0;
    uint8_t* out = buf->data;
    uint8_t iv[RTC_IV_LEN];
    // The IV is written in clear at the start of the unit, where ctx_session_chan_process_pkt
    // reads it back. A copy goes to the cipher because CBC overwrites iv.
    int rc = zubo_p2p_misc_random_bytes(out, RTC_IV_LEN);
    if (rc == 0) {
      memcpy(iv, out, RTC_IV_LEN);
      rc = encrypt_piece(ch, padded, iv, plain, out + RTC_IV_LEN);
    }
    if (rc != 0) {
      P2P_LOG_ERROR("aes encrypt failed, ret = %d\n", rc);
      zubo_p2p_mbuf_free(buf);
      continue;
    }
    // KCP carries IV plus ciphertext; for piece 100 that is 16 + 112 bytes if RTC_IV_LEN is 16.
    ikcp_send_mbuf(ch->kcp, buf, padded + RTC_IV_LEN);
    return 1;
  }
  return -1;
}

int free_aes(const rtc_aes_cb_t& cb, void* aes) {
  if (aes == nullptr) return 0;
  if (cb.create != nullptr) return cb.on_destroy(aes);
  mbedtls_aes_free(static_cast<mbedtls_aes_context*>(aes));
  delete static_cast<mbedtls_aes_context*>(aes);
  return 0;
}

// Bit 32 marks the slot as written, so sn 0 is told apart from an empty zero slot: sn 5 gives (1
// << 32) | 5.
uint64_t tcp_tag(uint32_t sn) { return uint64_t{1} << 32 | sn; }

// Whether data segment sn went over TCP after the peer was heard there; the send
// window bounds the segments in flight, so its slots never mix two of them.
bool tcp_delivered(const rtc_channel_t* ch, uint32_t sn) {
  // Slot is sn modulo the send window; with a window of 32, sn 37 uses slot 5 and matches only if
  // 37's tag was stored there.
  return !ch->tcp_delivered.empty() && ch->tcp_delivered[sn % ch->tcp_delivered.size()] == tcp_tag(sn);
}

void mark_tcp_delivered(rtc_channel_t* ch, uint32_t sn) {
  if (!ch->tcp_delivered.empty()) ch->tcp_delivered[sn % ch->tcp_delivered.size()] = tcp_tag(sn);
}

// The session's transports for one tagged datagram, by the weights; whether any
// of them took it.
bool send_weighted(rtc_channel_t* ch, const uint8_t* dgram, int len, const char* unit) {
  rtc_session_t* s = ch->session;
  thread_local std::minstd_rand draw{std::random_device{}()};
  // r is uniform in 1 to 99, and a transport is used when r is at most its weight: a weight of 99
  // or more always sends, and 0 never does.
  uint32_t r = static_cast<uint32_t>(draw() % 99) + 1;
  const uint32_t cmd = ikcp_peek_cmd(unit);
  const uint32_t sn = ikcp_peek_sn(unit);
  const bool ctrl = ch->index == static_cast<int32_t>(s->cfg.channel_count);
  const size_t n = static_cast<size_t>(len);
  bool elsewhere = false;  // the unit also went over ICE or the UDP relay
  bool on_tcp = false;
  // Data pushes on the control channel skip ICE.
  if (s->ice != nullptr && r <= s->weight_ice && !(ctrl && cmd == IKCP_CMD_PUSH)) {
    if (zubo_p2p_ice_send(s->ice, dgram, n) == 0) {
      s->ice_sent_bytes += len;
      elsewhere = true;
    }
  }
  // With r at 0 every weight passes, so control-channel units always try both relays.
  if (ctrl) r = 0;
  if (s->udp != nullptr && r <= s->weight_udp) {
    if (zubo_p2p_udp_session_send(s->udp, dgram, n) == 0) {
      s->udp_sent_bytes += len;
      elsewhere = true;
    }
  }
  if (s->tcp != nullptr && r <= s->weight_tcp) {
    bool go = true;
    if (cmd == IKCP_CMD_PUSH) {
      // Data already sent over TCP is not repeated there while another transport
      // carries the resend; a TCP-only resend still goes (the relay drops what
      // arrives before both ends have joined), but not for data sent there after
      // the peer was heard: TCP lost nothing then, and repeats of a whole window
      // on late acknowledgements would only crowd the relay.
      const bool newer = ch->relay_order == 0 || ikcp_timediff(sn, ch->last_tcp_sn) > 0;
      go = newer || (!elsewhere && !tcp_delivered(ch, sn));
      if (newer) {
        ch->relay_order = 1;
        ch->last_tcp_sn = sn;
      }
    }
    if (go && zubo_p2p_tcp_session_send(s->tcp, dgram, n) == 0) {
      s->tcp_sent_bytes += len;
      if (cmd == IKCP_CMD_PUSH && s->tcp_status == 2) mark_tcp_delivered(ch, sn);
      on_tcp = true;
    }
  }
  // Counted once per unit however many transports took it, and also when none did.
  ch->socket_send_bytes += static_cast<uint64_t>(len);
  return elsewhere || on_tcp;
}

// Takes the signalling records out of the control channel's reassembly area.
void drain_control(rtc_session_t* s) {
  // Records are a 2-byte big-endian type, a 2-byte big-endian text length, and text padded to a
  // multiple of 4: text_len 5 gives 4 + 8 = 12 bytes. One byte of the area is always left unused.
  const int ctrl = static_cast<int>(s->cfg.channel_count);
  for (;;) {
    const int room = RTC_CTRL_AREA - 1 - s->ctrl_fill;
    if (room <= 0) break;
    int got = room;
    // Stops as soon as a read yields nothing, so the drain never blocks the caller.
    if (rtc_channel_read(s->channels, ctrl, s->ctrl_area + s->ctrl_fill, &got, 0) != 0 || got <= 0) break;
    s->ctrl_fill += got;
    while (s->ctrl_fill > 0) {
      // Consumes an oversized record's bytes as they arrive, possibly across several calls.
      if (s->ctrl_skip > 0) {
        const int n = std::min(s->ctrl_skip, s->ctrl_fill);
        s->ctrl_skip -= n;
        s->ctrl_fill -= n;
        memmove(s->ctrl_area, s->ctrl_area + n, static_cast<size_t>(s->ctrl_fill));
        continue;
      }
      if (s->ctrl_fill < 4) break;
      const uint8_t* a = s->ctrl_area;
      const int type = a[0] << 8 | a[1];
      const int text_len = a[2] << 8 | a[3];
      const int record = 4 + (text_len + 3) / 4 * 4;
      if (record > RTC_CTRL_AREA - 1) {
        // Never fits the area: skip it as it arrives instead of stalling the channel.
        P2P_LOG_ERROR("rtc %d control record of %d bytes skipped\n", s->handle, text_len);
        s->ctrl_skip = record;
        continue;
      }
      // A partial record stays in the area until more bytes arrive.
      if (record > s->ctrl_fill) break;
      // Records of other types and overlong texts are dropped but still consumed.
      if (type == kRecordSignaling && text_len < kRecordTextMax) {
        rtc_control_record_in(s, reinterpret_cast<const char*>(a + 4), text_len);
      }
      s->ctrl_fill -= record;
      memmove(s->ctrl_area, s->ctrl_area + record, static_cast<size_t>(s->ctrl_fill));
    }
  }
}

}  // namespace

// One extra channel at index count is the control channel. Data channel i uses KCP conversation i
// and the control channel uses RTC_CTRL_CONV; rtc_channels_on_packet maps them back. On failure,
// partly built channels are left for rtc_channels_free, which checks every pointer.
int rtc_channels_create(rtc_session_t* s) {
  const uint32_t count = s->cfg.channel_count;
  s->channels = new (std::nothrow) rtc_channel_t[count + 1]();  // zeroed: every pointer starts empty
  if (s->channels == nullptr) return -1;
  const rtc_options_t& o = s->ctx->opt;
  for (uint32_t i = 0; i <= count; ++i) {
    rtc_channel_t* ch = &s->channels[i];
    ch->session = s;
    ch->index = static_cast<int32_t>(i);
    const bool ctrl = i == count;
    const int snd = ctrl ? RTC_CTRL_BUFFER : o.max_send_buffer_size[i];
    const int rcv = ctrl ? RTC_CTRL_BUFFER : o.max_recv_buffer_size[i];
    ch->send_buf = zubo_p2p_mbuf_queue_create(snd, s->allocator);
    ch->recv_buf = zubo_p2p_mbuf_queue_create(rcv, s->allocator);
    if (ch->send_buf == nullptr || ch->recv_buf == nullptr) return -1;
    ch->kcp = ikcp_create(ctrl ? RTC_CTRL_CONV : i, ch, ch->send_buf, ch->recv_buf);
    if (ch->kcp == nullptr) return -1;
    // Windows are counted in buffers: the queue's byte size divided by ZUBO_P2P_MBUF_SIZE.
    ikcp_wndsize(ch->kcp, snd / ZUBO_P2P_MBUF_SIZE, rcv / ZUBO_P2P_MBUF_SIZE);
    // One slot per send-window segment, which is what lets tcp_delivered use sn modulo the size.
    ch->tcp_delivered.assign(ch->kcp->snd_wnd, 0);
    ikcp_nodelay(ch->kcp, 0, 10, 20, 1);
    ikcp_setmtu(ch->kcp, kKcpMtu);
    ikcp_setoutput(ch->kcp, rtc_kcp_output);
    ikcp_set_pkt_process(ch->kcp, ctx_session_chan_process_pkt);
  }
  return 0;
}

// Each channel gets separate encrypt and decrypt contexts keyed with the 128-bit session key. On
// the mbedtls path, contexts are stored before setup can fail, so rtc_channels_free releases them.
int rtc_channels_init_aes(rtc_session_t* s) {
  const rtc_aes_cb_t& cb = hooks(s);
  for (uint32_t i = 0; i <= s->cfg.channel_count; ++i) {
    rtc_channel_t* ch = &s->channels[i];
    if (cb.create != nullptr) {
      const int enc = cb.create(&ch->aes_enc, "cbc", "encrypt", s->key, 128);
      const int dec = cb.create(&ch->aes_dec, "cbc", "decrypt", s->key, 128);
      if (enc != 0 || dec != 0 || ch->aes_enc == nullptr || ch->aes_dec == nullptr) return -1;
      continue;
    }
    auto* enc = new (std::nothrow) mbedtls_aes_context;
    auto* dec = new (std::nothrow) mbedtls_aes_context;
    if (enc != nullptr) mbedtls_aes_init(enc);
    if (dec != nullptr) mbedtls_aes_init(dec);
    ch->aes_enc = enc;
    ch->aes_dec = dec;
    if (enc == nullptr || dec == nullptr || mbedtls_aes_setkey_enc(enc, s->key, 128) != 0 ||
        mbedtls_aes_setkey_dec(dec, s->key, 128) != 0) {
      return -1;
    }
  }
  return 0;
}

// Closed queues make rtc_channel_write and rtc_channel_read return -13 the next time they check.
void rtc_channels_close(rtc_session_t* s) {
  if (s->channels == nullptr) return;
  for (uint32_t i = 0; i <= s->cfg.channel_count; ++i) {
    zubo_p2p_mbuf_queue_close(s->channels[i].recv_buf);
    zubo_p2p_mbuf_queue_close(s->channels[i].send_buf);
  }
}

void rtc_channels_free(rtc_session_t* s) {
  if (s->channels == nullptr) return;
  const rtc_aes_cb_t& cb = hooks(s);
  for (uint32_t i = 0; i <= s->cfg.channel_count; ++i) {
    rtc_channel_t* ch = &s->channels[i];
    // The KCP object is released before the queues it was created with.
    if (ch->kcp != nullptr) ikcp_release(ch->kcp);
    if (ch->send_buf != nullptr) zubo_p2p_mbuf_queue_destroy(ch->send_buf);
    if (ch->recv_buf != nullptr) zubo_p2p_mbuf_queue_destroy(ch->recv_buf);
    free_aes(cb, ch->aes_enc);
    free_aes(cb, ch->aes_dec);
  }
  delete[] s->channels;
  s->channels = nullptr;
}

void rtc_channels_update(rtc_session_t* s, uint64_t now) {
  // KCP's clock is 32 bits, so the millisecond time is truncated and KCP's wrap-aware comparisons
  // handle the rollover.
  for (uint32_t i = 0; i <= s->cfg.channel_count; ++i) ikcp_update(s->channels[i].kcp, static_cast<uint32_t>(now));
}

// Splits data into pieces of at most RTC_PIECE_MAX and returns the bytes accepted, which can be
// fewer than length. Returns -3 when nothing was accepted and -13 when the queue closed first.
// wait_ms 0 makes a single pass, a negative value waits without limit, and a positive one bounds
// the wait, counted from the first stall, in 20 ms sleeps.
int rtc_channel_write(rtc_session_t* s, int index, const uint8_t* data, int length, int wait_ms) {
  rtc_channel_t* ch = &s->channels[index];
  if (ch->first_write_ms == 0) {
    P2P_LOG_WARN("channel %d first write\n", index);
    mark_first(ch->first_write_ms);
  }
  if (length < 1) return -3;
  int accepted = 0;
  uint64_t missing_since = 0;
  for (;;) {
    if (zubo_p2p_mbuf_queue_check_closed(ch->send_buf) != 0) {
      P2P_LOG_INFO("rtc %d channel %d over\n", s->handle, index);
      if (accepted > 0) break;
      P2P_LOG_INFO("rtc %d channel %d send rc = %d\n", s->handle, index, -13);
      return -13;
    }
    if (zubo_p2p_mbuf_queue_room(ch->send_buf) > 0) {
      int rc = 1;
      while (accepted < length && rc == 1) {
        const int piece = std::min(RTC_PIECE_MAX, length - accepted);
        rc = queue_piece(ch, data + accepted, piece);
        if (rc == 1) accepted += piece;
      }
      // An encryption failure ends the call with whatever was already accepted, instead of
      // retrying after a sleep.
      if (accepted == length || rc < 0) break;
    }
    if (wait_ms == 0) break;
    if (missing_since == 0) missing_since = now_ms();
    if (wait_ms > 0 && zubo_p2p_misc_time_expired(missing_since, static_cast<uint64_t>(wait_ms))) break;
    usleep(kWriteSleepMs * 1000);
  }
  if (accepted == 0) return -3;
  ch->write_bytes += static_cast<uint64_t>(accepted);
  P2P_LOG_DEBUG("channel id %d, send rc = %d\n", index, accepted);
  return accepted;
}

// *length gives the buffer's capacity on entry and the bytes read on success. Returns 0, -3 once
// wait_ms (if non-negative) has passed with nothing read, or -13 when closed; a negative wait_ms
// polls every 10 ms until data arrives or the queue closes.
int rtc_channel_read(rtc_channel_t* channels, int index, uint8_t* buf, int* length, int wait_ms) {
  rtc_channel_t* ch = &channels[index];
  mark_first(ch->first_read_try_ms);
  uint64_t empty_since = 0;
  int n = 0;
  for (;;) {
    if (zubo_p2p_mbuf_queue_check_closed(ch->recv_buf) != 0) {
      *length = 0;
      return -13;
    }
    n = ikcp_recv_mbufwithdata(ch->kcp, reinterpret_cast<char*>(buf), *length);
    if (n != 0) break;
    if (empty_since == 0) empty_since = now_ms();
    if (wait_ms >= 0 && zubo_p2p_misc_time_expired(empty_since, static_cast<uint64_t>(wait_ms))) {
      *length = 0;
      return -3;
    }
    usleep(kReadSleepMs * 1000);
  }
  mark_first(ch->first_read_ms);
  // A negative result from KCP's read is reported as a closed channel.
  if (n < 0) {
    *length = 0;
    return -13;
  }
  ch->read_bytes += static_cast<uint64_t>(n);
  *length = n;
  return 0;
}

// Returns the plaintext length once padding is removed, 0 when the final pad byte is out of range,
// and negative on error. For example, with n 112 and a last byte of 12, the result is 100.
int ctx_session_chan_process_pkt(void* channel, const char* piece, int length, char* out) {
  auto* ch = static_cast<rtc_channel_t*>(channel);
  const int n = length - RTC_IV_LEN;
  if (n < 1 || n % 16 != 0 || ch->aes_dec == nullptr) return -1;
  uint8_t iv[RTC_IV_LEN];
  memcpy(iv, piece, RTC_IV_LEN);
  const auto* in = reinterpret_cast<const uint8_t*>(piece + RTC_IV_LEN);
  auto* plain = reinterpret_cast<uint8_t*>(out);
  const rtc_aes_cb_t& cb = hooks(ch->session);
  const int rc = cb.create != nullptr && cb.on_decrypt != nullptr
                     ? cb.on_decrypt(ch->aes_dec, n, iv, in, plain)
                     : mbedtls_aes_crypt_cbc(static_cast<mbedtls_aes_context*>(ch->aes_dec), MBEDTLS_AES_DECRYPT,
                                             static_cast<size_t>(n), iv, in, plain);
  // A positive error would read as a length: every failure is negative.
  if (rc != 0) return rc < 0 ? rc : -1;
  const int pad = plain[n - 1];
  return pad <= 16 && pad < n ? n - pad : 0;
}

// Appends an HMAC-SHA1 tag, computed over the unit with the session key, which
// rtc_channels_on_packet checks before KCP sees the data. The tap sees the tagged datagram.
// Returns 0 when any transport took it.
int rtc_kcp_output(const char* unit, int length, ikcp_cb*, void* channel) {
  auto* ch = static_cast<rtc_channel_t*>(channel);
  rtc_session_t* s = ch->session;
  uint8_t dgram[ZUBO_P2P_MBUF_SIZE + RTC_TAG_LEN];
  if (length < 0 || length > ZUBO_P2P_MBUF_SIZE) return -1;
  memcpy(dgram, unit, static_cast<size_t>(length));
  zubo_p2p_hmac_sha1(dgram, static_cast<size_t>(length), s->key, RTC_SESSION_KEY_LEN, dgram + length);
  if (ch->first_send_ms == 0) {
    P2P_LOG_WARN("channel %d first send\n", ch->index);
    mark_first(ch->first_send_ms);
  }
  if (rtc_datagram_tap_fn tap = g_tap.load(); tap != nullptr) tap(s, dgram, static_cast<size_t>(length) + RTC_TAG_LEN);
  return send_weighted(ch, dgram, length + RTC_TAG_LEN, unit) ? 0 : -1;
}

void rtc_channels_on_packet(rtc_session_t* s, const uint8_t* data, size_t len) {
  if (len < static_cast<size_t>(RTC_MIN_DATAGRAM)) {
    P2P_LOG_ERROR("recv invalid packet, len = %d\n", static_cast<int>(len));
    return;
  }
  const uint32_t conv = ikcp_peek_conv(data);
  const uint32_t count = s->cfg.channel_count;
  uint32_t index = conv;
  if (conv == RTC_CTRL_CONV) {
    index = count;
  } else if (conv > count) {
    P2P_LOG_ERROR("recv invalid kcp packet, channel id = %u(%u)\n", conv, count);
    return;
  }
  rtc_channel_t* ch = &s->channels[index];
  // Counted before the tag check, so rejected datagrams are included.
  ch->socket_recv_bytes += len;
  const size_t unit = len - RTC_TAG_LEN;
  uint8_t tag[RTC_TAG_LEN];
  zubo_p2p_hmac_sha1(data, unit, s->key, RTC_SESSION_KEY_LEN, tag);
  if (!equal_tags(tag, data + unit)) {
    P2P_LOG_ERROR("invalid md code\n");
    return;
  }
  if (ch->first_data_ms == 0) {
    P2P_LOG_WARN("channel %d get first data\n", ch->index);
    mark_first(ch->first_data_ms);
  }
  const int rc = ikcp_input(ch->kcp, reinterpret_cast<const char*>(data), static_cast<long>(unit),
                            static_cast<uint32_t>(now_ms()));
  // Readers are woken only when KCP accepted the input and one has flagged that it is waiting.
  if (rc == 0 && ch->reader_waiting != 0) {
    std::lock_guard lock(ch->mutex);
    ch->cond.notify_all();
  }
  // Signalling on the control channel is handled here, on the receiving thread, rather than by a
  // reader.
  if (index == count) drain_control(s);
}

void rtc_channel_set_tap(rtc_datagram_tap_fn tap) { g_tap = tap; }

void rtc_channel_excess(rtc_channel_t* ch, int* send_excess, int* recv_excess) {
  if (send_excess != nullptr) *send_excess = zubo_p2p_mbuf_queue_excess(ch->send_buf);
  if (recv_excess != nullptr) *recv_excess = zubo_p2p_mbuf_queue_excess(ch->recv_buf);
}
