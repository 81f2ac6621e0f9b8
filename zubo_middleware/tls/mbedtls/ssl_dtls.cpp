// DTLS part of the record layer: timer, flights and their retransmission,
// datagram input and handshake message sequencing and reassembly.
#include <cstring>

#include "zubo_middleware/tls/mbedtls/ssl_core.h"

static const char kSslDebugFile[] = "zubo_middleware/tls/mbedtls/ssl_tls";

// ---------------------------------------------------------------- timer

void ssl_set_timer(mbedtls_ssl_context *ssl, uint32_t millisecs) {
  if (ssl->f_set_timer == nullptr) return;
  SSL_DEBUG_MSG(3, "set_timer to %d ms", int(millisecs));
  // The callback gets two delays: an intermediate one of a quarter of the delay and a final one of
  // the whole delay, so 1000 ms passes 250 and 1000. Callers pass 0 once a flight has been
  // received or a timeout has been handled.
  ssl->f_set_timer(ssl->p_timer, millisecs / 4, millisecs);
}

bool ssl_timer_expired(mbedtls_ssl_context *ssl) {
  // Only a callback result of 2 counts as expired. Without a callback, the timer never expires.
  if (ssl->f_get_timer == nullptr || ssl->f_get_timer(ssl->p_timer) != 2) return false;
  SSL_DEBUG_MSG(3, "timer expired");
  return true;
}

// ---------------------------------------------------------------- flights

void ssl_flight_free(mbedtls_ssl_flight_item *flight) {
  while (flight != nullptr) {
    mbedtls_ssl_flight_item *next = flight->next;
    ssl_free(flight->p);
    ssl_free(flight);
    flight = next;
  }
}

int ssl_flight_append(mbedtls_ssl_context *ssl) {
  // Both blocks are allocated before the check, so one failure path frees whichever allocation
  // succeeded.
  auto *item = static_cast<mbedtls_ssl_flight_item *>(ssl_calloc(1, sizeof(mbedtls_ssl_flight_item)));
  unsigned char *copy = static_cast<unsigned char *>(ssl_calloc(1, ssl->out_msglen));
  if (item == nullptr || copy == nullptr) {
    SSL_DEBUG_MSG(1, "alloc %d bytes failed", int(item == nullptr ? sizeof(mbedtls_ssl_flight_item) : ssl->out_msglen));
    ssl_free(item);
    ssl_free(copy);
    return MBEDTLS_ERR_SSL_ALLOC_FAILED;
  }
  // The message is copied because a resend rewrites out_msg from these items.
  std::memcpy(copy, ssl->out_msg, ssl->out_msglen);
  item->p = copy;
  item->len = ssl->out_msglen;
  item->type = static_cast<unsigned char>(ssl->out_msgtype);
  // The item is appended at the tail so a resend replays the flight in the order it was built.
  mbedtls_ssl_flight_item **tail = &ssl->handshake->flight;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = item;
  return 0;
}

namespace {

bool last_received_finished(const mbedtls_ssl_context *ssl) {
  return ssl->in_msgtype == MBEDTLS_SSL_MSG_HANDSHAKE && ssl->in_msg[0] == MBEDTLS_SSL_HS_FINISHED;
}

// The previous output transform and counter come back for resending (and go
// again before a Finished, which travels in the new epoch).
void swap_epochs(mbedtls_ssl_context *ssl) {
  // The flight's first messages were sent in the previous epoch. Swapping the transform and its
  // 8-byte counter resends them with the matching keys and continues that epoch's sequence
  // numbers. Swapping back before a Finished restores the new epoch.
  mbedtls_ssl_handshake_params *hs = ssl->handshake;
  if (ssl->transform_out == hs->alt_transform_out) {
    SSL_DEBUG_MSG(3, "skip swap epochs");
    return;
  }
  SSL_DEBUG_MSG(3, "swap epochs");
  mbedtls_ssl_transform *transform = ssl->transform_out;
  ssl->transform_out = hs->alt_transform_out;
  hs->alt_transform_out = transform;
  unsigned char ctr[8];
  std::memcpy(ctr, ssl->out_ctr, 8);
  std::memcpy(ssl->out_ctr, hs->alt_out_ctr, 8);
  std::memcpy(hs->alt_out_ctr, ctr, 8);
  // The output pointers depend on the transform, so they are recomputed after the swap.
  ssl_update_out_pointers(ssl, ssl->transform_out);
}

// Doubles the retransmission timeout up to the maximum; -1 when it is there already.
int double_retransmit_timeout(mbedtls_ssl_context *ssl) {
  mbedtls_ssl_handshake_params *hs = ssl->handshake;
  // The first check makes repeated timeouts end once the maximum is reached. For example, with a
  // minimum of 1000 and a maximum of 60000 the timeout goes 2000, 4000 and so on up to 32000, then
  // is capped at 60000 instead of 64000, then -1 ends the handshake. The "timeout < old" test
  // catches wrap-around of the doubled value.
  if (hs->retransmit_timeout >= ssl->conf->hs_timeout_max) return -1;
  uint32_t timeout = 2 * hs->retransmit_timeout;
  if (timeout < hs->retransmit_timeout || timeout > ssl->conf->hs_timeout_max) timeout = ssl->conf->hs_timeout_max;
  hs->retransmit_timeout = timeout;
  SSL_DEBUG_MSG(3, "update timeout value to %d millisecs", int(timeout));
  return 0;
}

}  // namespace

void ssl_send_flight_completed(mbedtls_ssl_context *ssl) {
  mbedtls_ssl_handshake_params *hs = ssl->handshake;
  // Each new flight starts again from the minimum timeout.
  hs->retransmit_timeout = ssl->conf->hs_timeout_min;
  ssl_set_timer(ssl, hs->retransmit_timeout);
  // When the last received message was a Finished, no further flight is awaited, so the state
  // becomes FINISHED instead of WAITING.
  hs->retransmit_state = last_received_finished(ssl) ? MBEDTLS_SSL_RETRANS_FINISHED : MBEDTLS_SSL_RETRANS_WAITING;
}

void ssl_recv_flight_completed(mbedtls_ssl_context *ssl) {
  mbedtls_ssl_handshake_params *hs = ssl->handshake;
  // Receiving the peer's flight shows ours arrived, so the stored copies are dropped and the timer
  // is stopped. in_flight_start_seq records where the peer's next flight starts. A later message
  // numbered one below it repeats the peer's previous flight and triggers a resend.
  ssl_flight_free(hs->flight);
  hs->flight = nullptr;
  hs->cur_msg = nullptr;
  hs->in_flight_start_seq = hs->in_msg_seq;
  ssl_set_timer(ssl, 0);
  hs->retransmit_state = last_received_finished(ssl) ? MBEDTLS_SSL_RETRANS_FINISHED : MBEDTLS_SSL_RETRANS_PREPARING;
}

int mbedtls_ssl_resend(mbedtls_ssl_context *ssl) {
  SSL_DEBUG_MSG(2, "=> mbedtls_ssl_resend");
  mbedtls_ssl_handshake_params *hs = ssl->handshake;
  // The flight restarts from its head only when no resend is already in progress. Otherwise
  // sending continues at cur_msg, because a failed write returns with cur_msg already past the
  // message it attempted.
  if (hs->retransmit_state != MBEDTLS_SSL_RETRANS_SENDING) {
    SSL_DEBUG_MSG(2, "initialise flight transmission");
    hs->cur_msg = hs->flight;
    swap_epochs(ssl);
    hs->retransmit_state = MBEDTLS_SSL_RETRANS_SENDING;
  }
  while (hs->cur_msg != nullptr) {
    const mbedtls_ssl_flight_item *cur = hs->cur_msg;
    if (cur->type == MBEDTLS_SSL_MSG_HANDSHAKE && cur->p[0] == MBEDTLS_SSL_HS_FINISHED) swap_epochs(ssl);
    std::memcpy(ssl->out_msg, cur->p, cur->len);
    ssl->out_msglen = cur->len;
    ssl->out_msgtype = cur->type;
    hs->cur_msg = cur->next;
    SSL_DEBUG_BUF(3, "resent handshake message header", ssl->out_msg, 12);
    int ret = mbedtls_ssl_write_record(ssl);
    if (ret != 0) {
      SSL_DEBUG_RET(1, "mbedtls_ssl_write_record", ret);
      return ret;
    }
  }
  // Once the handshake is over, no timer is armed; the resend only answered a repeated peer
  // flight.
  if (ssl->state == MBEDTLS_SSL_HANDSHAKE_OVER) {
    hs->retransmit_state = MBEDTLS_SSL_RETRANS_FINISHED;
  } else {
    hs->retransmit_state = MBEDTLS_SSL_RETRANS_WAITING;
    ssl_set_timer(ssl, hs->retransmit_timeout);
  }
  SSL_DEBUG_MSG(2, "<= mbedtls_ssl_resend");
  return 0;
}

// ---------------------------------------------------------------- datagram input

int ssl_dtls_fetch_input(mbedtls_ssl_context *ssl, size_t nb_want) {
  if (ssl->f_set_timer == nullptr || ssl->f_get_timer == nullptr) {
    SSL_DEBUG_MSG(1, "You must use mbedtls_ssl_set_timer_cb() for DTLS");
    return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  }
  // Each call discards the record consumed last time. Records still in the same datagram are
  // shifted to in_hdr, so 100 bytes held with an offset of 40 leave 60 bytes at the start.
  if (ssl->next_record_offset != 0) {
    if (ssl->in_left < ssl->next_record_offset) {
      SSL_DEBUG_MSG(1, "should never happen");
      return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
    }
    ssl->in_left -= ssl->next_record_offset;
    if (ssl->in_left != 0) {
      SSL_DEBUG_MSG(2, "next record in same datagram, offset: %d", int(ssl->next_record_offset));
      std::memmove(ssl->in_hdr, ssl->in_hdr + ssl->next_record_offset, ssl->in_left);
    }
    ssl->next_record_offset = 0;
  }
  // A record cannot span datagrams. The buffer must therefore either hold enough bytes already or
  // be empty before a new datagram is read.
  if (ssl->in_left >= nb_want) return 0;
  if (ssl->in_left != 0) {
    SSL_DEBUG_MSG(1, "should never happen");
    return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
  }
  int ret;
  if (ssl_timer_expired(ssl)) {
    ret = MBEDTLS_ERR_SSL_TIMEOUT;
  } else {
    size_t len = ssl->in_buf_len - static_cast<size_t>(ssl->in_hdr - ssl->in_buf);
    // After the handshake the configured read timeout applies; during it the current
    // retransmission timeout does.
    uint32_t timeout = ssl->state == MBEDTLS_SSL_HANDSHAKE_OVER || ssl->handshake == nullptr
                           ? ssl->conf->read_timeout
                           : ssl->handshake->retransmit_timeout;
    SSL_DEBUG_MSG(3, "f_recv_timeout: %u ms", unsigned(timeout));
    ret = ssl->f_recv_timeout != nullptr ? ssl->f_recv_timeout(ssl->p_bio, ssl->in_hdr, len, timeout)
                                         : ssl->f_recv(ssl->p_bio, ssl->in_hdr, len);
    SSL_DEBUG_RET(2, "ssl->f_recv(_timeout)", ret);
    // A zero-byte read is reported as end of connection.
    if (ret == 0) return MBEDTLS_ERR_SSL_CONN_EOF;
  }
  // During a handshake, a timeout doubles the delay and resends the whole flight. WANT_READ then
  // makes the caller try reading again.
  if (ret == MBEDTLS_ERR_SSL_TIMEOUT) {
    SSL_DEBUG_MSG(2, "timeout");
    ssl_set_timer(ssl, 0);
    if (ssl->state == MBEDTLS_SSL_HANDSHAKE_OVER || ssl->handshake == nullptr) return MBEDTLS_ERR_SSL_TIMEOUT;
    if (double_retransmit_timeout(ssl) != 0) {
      SSL_DEBUG_MSG(1, "handshake timeout");
      return MBEDTLS_ERR_SSL_TIMEOUT;
    }
    ret = mbedtls_ssl_resend(ssl);
    if (ret != 0) {
      SSL_DEBUG_RET(1, "mbedtls_ssl_resend", ret);
      return ret;
    }
    return MBEDTLS_ERR_SSL_WANT_READ;
  }
  if (ret < 0) return ret;
  ssl->in_left = static_cast<size_t>(ret);
  return 0;
}

// ---------------------------------------------------------------- handshake messages

namespace {

// Adds the fragment in the current record to the reassembly buffer; 0 once the
// message is complete and in place, CONTINUE_PROCESSING while bytes are missing.
int reassemble(mbedtls_ssl_context *ssl) {
  mbedtls_ssl_handshake_params *hs = ssl->handshake;
  // The DTLS handshake header is 12 bytes: type, a 3-byte message length, a 2-byte message_seq,
  // then a 3-byte fragment offset and a 3-byte fragment length.
  size_t msg_len = ssl_get_u24(ssl->in_msg + 1);
  size_t frag_off = ssl_get_u24(ssl->in_msg + 6);
  size_t frag_len = ssl_get_u24(ssl->in_msg + 9);
  if (hs->hs_msg == nullptr) {
    SSL_DEBUG_MSG(2, "initialize reassembly, total length = %d", int(msg_len));
    if (12 + msg_len > MBEDTLS_SSL_MAX_CONTENT_LEN) {
      SSL_DEBUG_MSG(1, "handshake message too large");
      return MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE;
    }
    // The buffer holds the header, the body and a bitmap with one bit per body byte. For example,
    // a 1000-byte message needs 12+1000+125 = 1137 bytes, and a 1001-byte message needs
    // 12+1001+126 = 1139.
    size_t alloc_len = 12 + msg_len + msg_len / 8 + (msg_len % 8 != 0);
    hs->hs_msg = static_cast<unsigned char *>(ssl_calloc(1, alloc_len));
    if (hs->hs_msg == nullptr) {
      SSL_DEBUG_MSG(1, "alloc failed (%d bytes)", int(alloc_len));
      return MBEDTLS_ERR_SSL_ALLOC_FAILED;
    }
    std::memcpy(hs->hs_msg, ssl->in_msg, 6);  // type, length, message_seq
    // The fragment offset stays zero from calloc, and the fragment length becomes the whole
    // message length, so the finished message reads as unfragmented.
    ssl_put_u24(hs->hs_msg + 9, msg_len);      // one fragment covering the message
  } else if (std::memcmp(hs->hs_msg, ssl->in_msg, 4) != 0) {
    SSL_DEBUG_MSG(1, "fragment header mismatch");
    return MBEDTLS_ERR_SSL_INVALID_RECORD;
  }
  if (frag_off + frag_len > msg_len) {
    SSL_DEBUG_MSG(1, "invalid fragment offset/len: %d + %d > %d", int(frag_off), int(frag_len), int(msg_len));
    return MBEDTLS_ERR_SSL_INVALID_RECORD;
  }
  if (frag_len + 12 > ssl->in_msglen) {
    SSL_DEBUG_MSG(1, "invalid fragment length: %d + 12 > %d", int(frag_len), int(ssl->in_msglen));
    return MBEDTLS_ERR_SSL_INVALID_RECORD;
  }
  SSL_DEBUG_MSG(2, "adding fragment, offset = %d, length = %d", int(frag_off), int(frag_len));
  std::memcpy(hs->hs_msg + 12 + frag_off, ssl->in_msg + 12, frag_len);
  unsigned char *bitmap = hs->hs_msg + 12 + msg_len;
  // Overlapping or repeated fragments just set bits that are already set, so they do no harm.
  for (size_t i = frag_off; i < frag_off + frag_len; ++i) bitmap[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
  for (size_t i = 0; i < msg_len; ++i) {
    if ((bitmap[i / 8] & (1u << (i % 8))) == 0) {
      SSL_DEBUG_MSG(2, "message is not complete yet");
      // Only this fragment counts as consumed, so the record layer moves on to the next record.
      ssl->in_hslen = 12 + frag_len;  // consumed; further messages of the record stay
      return MBEDTLS_ERR_SSL_CONTINUE_PROCESSING;
    }
  }
  SSL_DEBUG_MSG(2, "handshake message completed");
  if (frag_len + 12 < ssl->in_msglen) {
    SSL_DEBUG_MSG(1, "last fragment not alone in its record");
    return MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE;
  }
  // Records still waiting in the datagram move behind the reassembled message.
  if (ssl->in_left > ssl->next_record_offset) {
    size_t remaining = ssl->in_left - ssl->next_record_offset;
    unsigned char *from = ssl->in_hdr + ssl->next_record_offset;
    unsigned char *to = ssl->in_msg + 12 + msg_len;
    if (to + remaining > ssl->in_buf + MBEDTLS_SSL_BUFFER_LEN) {
      SSL_DEBUG_MSG(1, "reassembled message too large for buffer");
      return MBEDTLS_ERR_SSL_BUFFER_TOO_SMALL;
    }
    std::memmove(to, from, remaining);
    ssl->next_record_offset = static_cast<size_t>(to - ssl->in_hdr);
    ssl->in_left = ssl->next_record_offset + remaining;
  }
  // in_hslen and in_msglen both cover exactly the whole message, header included.
  std::memcpy(ssl->in_msg, hs->hs_msg, 12 + msg_len);
  ssl_free(hs->hs_msg);
  hs->hs_msg = nullptr;
  ssl->in_hslen = 12 + msg_len;
  ssl->in_msglen = ssl->in_hslen;
  return 0;
}

}  // namespace

int ssl_dtls_prepare_handshake(mbedtls_ssl_context *ssl) {
  mbedtls_ssl_handshake_params *hs = ssl->handshake;
  if (hs == nullptr) return 0;  // after the handshake the reader sorts it out
  unsigned int recv_seq = static_cast<unsigned int>(ssl_get_u16(ssl->in_msg + 4));
  bool over = ssl->state == MBEDTLS_SSL_HANDSHAKE_OVER;
  // During the handshake only the expected message_seq is accepted. After it, only a ClientHello
  // is accepted, whatever its sequence number.
  if ((!over && recv_seq != hs->in_msg_seq) || (over && ssl->in_msg[0] != MBEDTLS_SSL_HS_CLIENT_HELLO)) {
    // A message from the peer's previous flight means our answer was lost, so the flight is
    // resent. A repeated HelloVerifyRequest is excluded from this.
    if (recv_seq == hs->in_flight_start_seq - 1 && ssl->in_msg[0] != MBEDTLS_SSL_HS_HELLO_VERIFY_REQUEST) {
      SSL_DEBUG_MSG(2, "received message from last flight, message_seq = %d, start_of_flight = %d", int(recv_seq),
                    int(hs->in_flight_start_seq));
      int ret = mbedtls_ssl_resend(ssl);
      if (ret != 0) {
        SSL_DEBUG_RET(1, "mbedtls_ssl_resend", ret);
        return ret;
      }
    } else {
      SSL_DEBUG_MSG(2, "dropping out-of-sequence message: message_seq = %d, expected = %d", int(recv_seq),
                    int(hs->in_msg_seq));
    }
    return MBEDTLS_ERR_SSL_CONTINUE_PROCESSING;
  }
  size_t msg_len = ssl_get_u24(ssl->in_msg + 1);
  size_t frag_off = ssl_get_u24(ssl->in_msg + 6);
  size_t frag_len = ssl_get_u24(ssl->in_msg + 9);
  // A message that arrives as a single complete fragment with no reassembly in progress is
  // processed in place.
  bool whole = frag_off == 0 && frag_len == msg_len && ssl->in_msglen >= ssl->in_hslen;
  if (whole && hs->hs_msg == nullptr) return 0;
  SSL_DEBUG_MSG(2, "found fragmented DTLS handshake message");
  if (over) {
    SSL_DEBUG_MSG(1, "not supported outside handshake (for now)");
    return MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE;
  }
  return reassemble(ssl);
}
