// SSL record layer: record buffers, record protection, sending and receiving
// records, handshake message framing, alerts, application read and write.
#include <algorithm>
#include <cstring>

#include "zubo_middleware/tls/mbedtls/ssl_core.h"

static const char kSslDebugFile[] = "zubo_middleware/tls/mbedtls/ssl_tls";

// ---------------------------------------------------------------- buffers

void ssl_update_out_pointers(mbedtls_ssl_context *ssl, const mbedtls_ssl_transform *transform) {
  // DTLS sends the counter inside the header: type and version take 3 bytes, then the 8-byte
  // counter, then the 2-byte length, so the payload starts 13 bytes in.
  if (ssl->conf->transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM) {
    ssl->out_hdr = ssl->out_buf;
    ssl->out_ctr = ssl->out_hdr + 3;
    ssl->out_len = ssl->out_hdr + 11;
    ssl->out_iv = ssl->out_hdr + 13;
  } else {
    // TLS keeps the implicit counter in the bytes in front of the header, so flushing from out_hdr
    // never sends it; the header is type, version and length.
    ssl->out_ctr = ssl->out_buf;
    ssl->out_hdr = ssl->out_buf + MBEDTLS_SSL_COUNTER_LEN;
    ssl->out_len = ssl->out_hdr + 3;
    ssl->out_iv = ssl->out_hdr + 5;
  }
  ssl->out_msg = ssl->out_iv;
  // From TLS 1.1 on, room for the explicit IV sits between out_iv and out_msg; for example ivlen
  // 16 and fixed_ivlen 0 put out_msg 16 bytes after out_iv.
  if (transform != nullptr && ssl->minor_ver >= MBEDTLS_SSL_MINOR_VERSION_2)
    ssl->out_msg += transform->ivlen - transform->fixed_ivlen;
}

// in_hdr must already be set, because every pointer except the TLS counter is derived from it; the
// IV room depends on transform_in, not on a parameter.
void ssl_update_in_pointers(mbedtls_ssl_context *ssl) {
  if (ssl->conf->transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM) {
    ssl->in_ctr = ssl->in_hdr + 3;
    ssl->in_len = ssl->in_hdr + 11;
    ssl->in_iv = ssl->in_hdr + 13;
  } else {
    ssl->in_ctr = ssl->in_buf;
    ssl->in_len = ssl->in_hdr + 3;
    ssl->in_iv = ssl->in_hdr + 5;
  }
  ssl->in_msg = ssl->in_iv;
  const mbedtls_ssl_transform *transform = ssl->transform_in;
  if (transform != nullptr && ssl->minor_ver >= MBEDTLS_SSL_MINOR_VERSION_2)
    ssl->in_msg += transform->ivlen - transform->fixed_ivlen;
}

// Output is laid out as if no transform were active; input uses whatever transform_in holds, so
// call this before a transform is installed or accept its IV offset.
void ssl_reset_in_out_pointers(mbedtls_ssl_context *ssl) {
  ssl_update_out_pointers(ssl, nullptr);
  // TLS leaves room for the counter in front of the input header, as on the output side.
  ssl->in_hdr = ssl->conf->transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM ? ssl->in_buf
                                                                       : ssl->in_buf + MBEDTLS_SSL_COUNTER_LEN;
  ssl_update_in_pointers(ssl);
}

namespace {

// Replaces a record buffer by a zeroed one of content_len + overhead bytes that
// starts with a copy of the old contents; rebase(old, new) moves the pointers
// into the buffer before the old one is wiped. Returns 1 when the buffer is
// already large enough, 0 when replaced, or the allocation error.
template <typename Rebase>
int replace_buffer(mbedtls_ssl_context *ssl, unsigned char *&buf, size_t &buf_len, size_t content_len,
                   const char *name, Rebase rebase) {
  // The buffer never shrinks: a request no larger than the current length keeps the old buffer.
  size_t new_len = content_len + MBEDTLS_SSL_BUFFER_OVERHEAD;
  if (buf != nullptr && new_len <= buf_len) {
    SSL_DEBUG_MSG(3, "curr %s buf len > new buf %u > %u", name, unsigned(buf_len), unsigned(new_len));
    return 1;
  }
  auto *grown = static_cast<unsigned char *>(ssl_calloc(1, new_len));
  if (grown == nullptr) {
    SSL_DEBUG_MSG(1, "malloc fail %u", unsigned(new_len));
    return MBEDTLS_ERR_SSL_ALLOC_FAILED;
  }
  if (buf != nullptr) {
    // The old contents are copied first and rebase runs before the free, because it computes
    // offsets against the old address.
    std::memcpy(grown, buf, buf_len);
    rebase(buf, grown);
    // The old record bytes are wiped before the memory is released.
    ssl_zeroize(buf, buf_len);
    ssl_free(buf);
  }
  buf = grown;
  buf_len = new_len;
  return 0;
}

}  // namespace

int ssl_out_buf_modify(mbedtls_ssl_context *ssl, size_t content_len) {
  int ret = replace_buffer(ssl, ssl->out_buf, ssl->out_buf_len, content_len, "out",
                           [](const unsigned char *, unsigned char *) {});
  // Growth not needed (1) is reported as success without changing out_content_len or the pointers.
  if (ret != 0) return ret < 0 ? ret : 0;
  ssl->out_content_len = content_len;
  // Output pointers are not rebased by the callback, so they are recomputed from the new buffer
  // and the active output transform.
  ssl_update_out_pointers(ssl, ssl->transform_out);
  return 0;
}

int ssl_in_buf_modify(mbedtls_ssl_context *ssl, size_t content_len) {
  // Every input pointer keeps its offset, so a half-read record stays intact.
  int ret = replace_buffer(ssl, ssl->in_buf, ssl->in_buf_len, content_len, "in",
                           [ssl](const unsigned char *old_buf, unsigned char *new_buf) {
                             // Null pointers, such as in_offt with no pending application data,
                             // stay null.
                             for (unsigned char **p : {&ssl->in_ctr, &ssl->in_hdr, &ssl->in_len, &ssl->in_iv,
                                                       &ssl->in_msg, &ssl->in_offt})
                               if (*p != nullptr) *p = new_buf + (*p - old_buf);
                           });
  if (ret != 0) return ret < 0 ? ret : 0;
  SSL_DEBUG_MSG(2, " in buf modify to %u", unsigned(ssl->in_buf_len));
  // in_content_len changes only when a new buffer was actually allocated.
  ssl->in_content_len = content_len;
  return 0;
}

// Null is ignored; after the cipher and MD contexts are released, the whole structure, keys and
// IVs included, is wiped, but its memory is not freed here.
void mbedtls_ssl_transform_free(mbedtls_ssl_transform *transform) {
  if (transform == nullptr) return;
  mbedtls_cipher_free(&transform->cipher_ctx_enc);
  mbedtls_cipher_free(&transform->cipher_ctx_dec);
  mbedtls_md_free(&transform->md_ctx_enc);
  mbedtls_md_free(&transform->md_ctx_dec);
  ssl_zeroize(transform, sizeof(*transform));
}

// ---------------------------------------------------------------- protection

namespace {

// HMAC over counter || type || version || length || data, with the key already
// started in the context.
int record_mac(mbedtls_md_context_t *md, const unsigned char *ctr, const unsigned char *type_and_version,
               size_t length, const unsigned char *data, size_t data_len, unsigned char *out) {
  // 8 counter bytes, 3 type and version bytes and 2 length bytes form the 13-byte pseudo header.
  unsigned char pseudo_hdr[13];
  std::memcpy(pseudo_hdr, ctr, 8);
  std::memcpy(pseudo_hdr + 8, type_and_version, 3);
  // The length field comes from the caller, who passes the same value as data_len.
  ssl_put_u16(pseudo_hdr + 11, length);
  int ret = mbedtls_md_hmac_update(md, pseudo_hdr, sizeof(pseudo_hdr));
  if (ret == 0) ret = mbedtls_md_hmac_update(md, data, data_len);
  // The caller must run mbedtls_md_hmac_reset afterwards so the next record starts from the keyed
  // state.
  if (ret == 0) ret = mbedtls_md_hmac_finish(md, out);
  return ret;
}

bool encrypt_then_mac_active(const mbedtls_ssl_session *session) {
  return session != nullptr && session->encrypt_then_mac != 0;
}

int ssl_encrypt_buf(mbedtls_ssl_context *ssl) {
  mbedtls_ssl_transform *transform = ssl->transform_out;
  // Only stream and CBC modes are handled; any other mode returns an internal error.
  mbedtls_cipher_mode_t mode = mbedtls_cipher_get_cipher_mode(&transform->cipher_ctx_enc);
  // out_msglen holds the plaintext length here and must fit the negotiated content length before
  // MAC and padding are appended.
  if (ssl->out_msglen > ssl->out_content_len) {
    SSL_DEBUG_MSG(1, "Record content %u too large, maximum %d", unsigned(ssl->out_msglen),
                  int(ssl->out_content_len));
    return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  }
  // Type and version are copied once so every MAC below uses the same header bytes.
  unsigned char type_and_version[3] = {ssl->out_hdr[0], ssl->out_hdr[1], ssl->out_hdr[2]};
  bool etm = encrypt_then_mac_active(ssl->session_out);
  int ret;
  size_t olen = 0;

  // Stream mode: the MAC is appended after the plaintext, then plaintext and MAC are encrypted in
  // place with a zero-length IV.
  if (mode == MBEDTLS_MODE_STREAM) {
    ret = record_mac(&transform->md_ctx_enc, ssl->out_ctr, type_and_version, ssl->out_msglen, ssl->out_msg,
                     ssl->out_msglen, ssl->out_msg + ssl->out_msglen);
    if (ret == 0) ret = mbedtls_md_hmac_reset(&transform->md_ctx_enc);
    if (ret != 0) return ret;
    ssl->out_msglen += transform->maclen;
    ret = mbedtls_cipher_crypt(&transform->cipher_ctx_enc, transform->iv_enc, 0, ssl->out_msg, ssl->out_msglen,
                               ssl->out_msg, &olen);
    if (ret != 0) return ret;
    // A stream cipher must return exactly as many bytes as it was given.
    return olen == ssl->out_msglen ? 0 : MBEDTLS_ERR_SSL_INTERNAL_ERROR;
  }
  if (mode != MBEDTLS_MODE_CBC) {
    SSL_DEBUG_MSG(1, "should never happen");
    return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
  }

  // MAC-then-encrypt: the MAC over the plaintext is appended and then padded and encrypted with
  // it.
  if (!etm) {
    ret = record_mac(&transform->md_ctx_enc, ssl->out_ctr, type_and_version, ssl->out_msglen, ssl->out_msg,
                     ssl->out_msglen, ssl->out_msg + ssl->out_msglen);
    if (ret == 0) ret = mbedtls_md_hmac_reset(&transform->md_ctx_enc);
    if (ret != 0) return ret;
    ssl->out_msglen += transform->maclen;
  }
  size_t block = transform->ivlen;
  // Pads to a whole number of blocks, counting the length byte: with block 16 and out_msglen 37,
  // (16 - 38 % 16) % 16 = 10, so 11 bytes of value 10 are appended and the length becomes 48.
  size_t padlen = (block - (ssl->out_msglen + 1) % block) % block;
  for (size_t i = 0; i <= padlen; ++i) ssl->out_msg[ssl->out_msglen + i] = static_cast<unsigned char>(padlen);
  ssl->out_msglen += padlen + 1;

  // The start and length of the padded plaintext are kept here because out_msglen then also grows
  // by the explicit IV, which is not encrypted.
  unsigned char *enc_msg = ssl->out_msg;
  size_t enc_msglen = ssl->out_msglen;
  bool explicit_iv = ssl->minor_ver >= MBEDTLS_SSL_MINOR_VERSION_2;
  if (explicit_iv) {
    // TLS 1.1 and later: a fresh random IV from the configured RNG is written in front of the
    // ciphertext and counted in the record length.
    ret = ssl->conf->f_rng(ssl->conf->p_rng, transform->iv_enc, block);
    if (ret != 0) return ret;
    std::memcpy(ssl->out_iv, transform->iv_enc, block);
    ssl->out_msglen += block;
  }
  ret = mbedtls_cipher_crypt(&transform->cipher_ctx_enc, transform->iv_enc, block, enc_msg, enc_msglen, enc_msg,
                             &olen);
  if (ret != 0) return ret;
  if (olen != enc_msglen) return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
  // TLS 1.0 chains records: the last ciphertext block becomes the IV of the next record.
  if (!explicit_iv) std::memcpy(transform->iv_enc, enc_msg + enc_msglen - block, block);

  // Encrypt-then-MAC: the MAC covers the IV and ciphertext starting at out_iv and is appended
  // after them.
  if (etm) {
    ret = record_mac(&transform->md_ctx_enc, ssl->out_ctr, type_and_version, ssl->out_msglen, ssl->out_iv,
                     ssl->out_msglen, ssl->out_iv + ssl->out_msglen);
    if (ret == 0) ret = mbedtls_md_hmac_reset(&transform->md_ctx_enc);
    if (ret != 0) return ret;
    ssl->out_msglen += transform->maclen;
  }
  return 0;
}

// Constant-time check of CBC padding over a fixed 256-byte window. Returns the
// padding length including its length byte, or 0 when the padding is invalid.
size_t cbc_padding_length(const mbedtls_ssl_context *ssl, const unsigned char *msg, size_t len, size_t maclen,
                          bool etm) {
  // The last byte is the padding value p; the padding length includes that byte, so a last byte of
  // 10 means 11 padding bytes.
  size_t p = msg[len - 1];
  size_t padlen = p + 1;
  // Without encrypt-then-MAC, the MAC must also fit in front of the padding.
  size_t need = padlen + (etm ? 0 : maclen);
  size_t correct = need <= len;
  // If padlen exceeds len, this subtraction wraps, but correct is already 0.
  size_t padding_idx = len - padlen;
  // The padding may not start past the largest possible content plus MAC.
  correct &= padding_idx <= ssl->in_content_len + maclen;
  padding_idx &= 0 - correct;  // an impossible padding is scanned from the message start
  size_t pad_count = 0;
  // All 256 positions are visited whatever padlen is, counting matches only among the first
  // padlen; 11 bytes of value 10 give pad_count 11.
  for (size_t i = 0; i < 256; ++i) pad_count += static_cast<size_t>(i < padlen) & static_cast<size_t>(msg[padding_idx + i] == p);
  correct &= pad_count == padlen;
  // Masking gives padlen when correct is 1 and 0 otherwise; a valid result is never 0 because it
  // includes the length byte.
  return padlen & (0 - correct);
}

int ssl_decrypt_buf(mbedtls_ssl_context *ssl) {
  mbedtls_ssl_transform *transform = ssl->transform_in;
  mbedtls_cipher_mode_t mode = mbedtls_cipher_get_cipher_mode(&transform->cipher_ctx_dec);
  // minlen is the smallest record length the transform can produce; shorter records fail as a MAC
  // error.
  if (ssl->in_msglen < transform->minlen) {
    SSL_DEBUG_MSG(1, "in_msglen (%d) < minlen (%d)", int(ssl->in_msglen), int(transform->minlen));
    return MBEDTLS_ERR_SSL_INVALID_MAC;
  }
  unsigned char type_and_version[3] = {ssl->in_hdr[0], ssl->in_hdr[1], ssl->in_hdr[2]};
  bool etm = encrypt_then_mac_active(ssl->session_in);
  size_t maclen = transform->maclen;
  unsigned char mac_expect[MBEDTLS_MD_MAX_SIZE];
  size_t olen = 0;
  int ret;
  // correct stays 1 unless CBC padding fails, and then it decides the MAC path below.
  size_t correct = 1;
  size_t padlen = 0;

  if (mode == MBEDTLS_MODE_STREAM) {
    // Stream records are decrypted in place with a zero-length IV.
    ret = mbedtls_cipher_crypt(&transform->cipher_ctx_dec, transform->iv_dec, 0, ssl->in_msg, ssl->in_msglen,
                               ssl->in_msg, &olen);
    if (ret != 0) return ret;
  } else if (mode == MBEDTLS_MODE_CBC) {
    size_t block = transform->ivlen;
    bool explicit_iv = ssl->minor_ver >= MBEDTLS_SSL_MINOR_VERSION_2;
    size_t iv_part = explicit_iv ? block : 0;
    // A CBC record needs at least one block and room for the MAC plus one padding byte, plus the
    // explicit IV; block 16, maclen 20 and explicit IV need 37 bytes.
    if (ssl->in_msglen < std::max(block, maclen + 1) + iv_part) {
      SSL_DEBUG_MSG(1, "msglen (%d) < max( ivlen(%d), maclen (%d) + 1 ) ( + expl IV )", int(ssl->in_msglen),
                    int(block), int(maclen));
      return MBEDTLS_ERR_SSL_INVALID_MAC;
    }
    // Encrypt-then-MAC: the length drops by the MAC first, so the MAC recomputed over IV and
    // ciphertext uses the length the sender used, and checking happens before any decryption.
    if (etm) {
      ssl->in_msglen -= maclen;
      ret = record_mac(&transform->md_ctx_dec, ssl->in_ctr, type_and_version, ssl->in_msglen, ssl->in_iv,
                       ssl->in_msglen, mac_expect);
      if (ret == 0) ret = mbedtls_md_hmac_reset(&transform->md_ctx_dec);
      if (ret != 0) return ret;
      if (ssl_safer_memcmp(ssl->in_iv + ssl->in_msglen, mac_expect, maclen) != 0) {
        SSL_DEBUG_MSG(1, "message mac does not match");
        return MBEDTLS_ERR_SSL_INVALID_MAC;
      }
    }
    // Only the ciphertext after an explicit IV is decrypted, and it must be a non-zero whole
    // number of blocks.
    size_t dec_msglen = ssl->in_msglen - iv_part;
    if (dec_msglen == 0 || dec_msglen % block != 0) {
      SSL_DEBUG_MSG(1, "msglen (%d) %% ivlen (%d) != 0", int(dec_msglen), int(block));
      return MBEDTLS_ERR_SSL_INVALID_MAC;
    }
    // With an explicit IV the record supplies it; otherwise iv_dec still holds the last block of
    // the previous record.
    if (explicit_iv) std::memcpy(transform->iv_dec, ssl->in_iv, block);
    unsigned char next_iv[16];
    // The last ciphertext block is saved before in-place decryption overwrites it, to chain the
    // next TLS 1.0 record; it is copied into 16 bytes, so the block size may not exceed 16.
    std::memcpy(next_iv, ssl->in_msg + dec_msglen - block, block);
    ret = mbedtls_cipher_crypt(&transform->cipher_ctx_dec, transform->iv_dec, block, ssl->in_msg, dec_msglen,
                               ssl->in_msg, &olen);
    if (ret != 0) return ret;
    if (olen != dec_msglen) return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
    if (!explicit_iv) std::memcpy(transform->iv_dec, next_iv, block);
    ssl->in_msglen = dec_msglen;

    // An invalid padding gives padlen 0, so nothing is stripped and MAC-then-encrypt records go on
    // to the MAC check and fail there with the same error.
    padlen = cbc_padding_length(ssl, ssl->in_msg, dec_msglen, maclen, etm);
    correct = padlen != 0;
    ssl->in_msglen -= padlen;
    // With encrypt-then-MAC the MAC already matched, so bad padding fails at once.
    if (etm && !correct) return MBEDTLS_ERR_SSL_INVALID_MAC;
  } else {
    SSL_DEBUG_MSG(1, "should never happen");
    return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
  }

  if (!etm) {
    // The MAC is stripped from the end of the plaintext and recomputed over what remains.
    ssl->in_msglen -= maclen;
    ret = record_mac(&transform->md_ctx_dec, ssl->in_ctr, type_and_version, ssl->in_msglen, ssl->in_msg,
                     ssl->in_msglen, mac_expect);
    if (ret != 0) return ret;
    // Extra compression runs so the time spent does not depend on the padding length.
    size_t extra_run = (21 + ssl->in_msglen + padlen) / 64 - (21 + ssl->in_msglen) / 64;
    // With invalid padding padlen was 0, so the masked value is 0.
    extra_run &= 0 - correct;
    // Compression runs over in_msg whose output is discarded by the following reset.
    for (size_t j = 0; j < extra_run + 1; ++j) mbedtls_md_process(&transform->md_ctx_dec, ssl->in_msg);
    ret = mbedtls_md_hmac_reset(&transform->md_ctx_dec);
    if (ret != 0) return ret;
    if (ssl_safer_memcmp(ssl->in_msg + ssl->in_msglen, mac_expect, maclen) != 0) {
      SSL_DEBUG_MSG(1, "message mac does not match");
      correct = 0;
    }
    if (!correct) return MBEDTLS_ERR_SSL_INVALID_MAC;
  }

  // nb_zero counts consecutive empty records; the fourth fails, and any non-empty record sets it
  // back to 0.
  if (ssl->in_msglen == 0) {
    if (++ssl->nb_zero > 3) {
      SSL_DEBUG_MSG(1, "received four consecutive empty messages, possible DoS attack");
      return MBEDTLS_ERR_SSL_INVALID_MAC;
    }
  } else {
    ssl->nb_zero = 0;
  }

  // In TLS the input counter is implicit and is advanced here as a big-endian 64-bit number after
  // each accepted record; DTLS reads it from the record header instead.
  if (ssl->conf->transport == MBEDTLS_SSL_TRANSPORT_STREAM) {
    int i = 8;
    while (i > 0 && ++ssl->in_ctr[i - 1] == 0) --i;
    if (i == 0) {
      SSL_DEBUG_MSG(1, "incoming message counter would wrap");
      return MBEDTLS_ERR_SSL_COUNTER_WRAPPING;
    }
  }
  return 0;
}

// The read path writes an alert only while the handshake runs, so an application
// reader never interleaves a record with a concurrent writer.
void read_path_alert(mbedtls_ssl_context *ssl, unsigned char message) {
  // Only during the handshake is an alert written from the read path.
  if (ssl->state != MBEDTLS_SSL_HANDSHAKE_OVER) ssl_send_fatal_alert(ssl, message);
}

}  // namespace

// ---------------------------------------------------------------- output

int mbedtls_ssl_flush_output(mbedtls_ssl_context *ssl) {
  if (ssl->f_send == nullptr) {
    SSL_DEBUG_MSG(1, "Bad usage of mbedtls_ssl_set_bio() or mbedtls_ssl_set_bio()");
    return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  }
  // Nothing pending means nothing to send, and the counter is not advanced.
  if (ssl->out_left == 0) return 0;
  while (ssl->out_left > 0) {
    // The unsent part is the tail of header plus body, so a resumed flush starts at end -
    // out_left.
    const unsigned char *buf = ssl->out_hdr + ssl_hdr_len(ssl) + ssl->out_msglen - ssl->out_left;
    int ret = ssl->f_send(ssl->p_bio, buf, ssl->out_left);
    SSL_DEBUG_RET(2, "ssl->f_send", ret);
    // A negative result such as a want-write code is passed up with out_left kept, so a later call
    // resumes where this one stopped.
    if (ret <= 0) return ret;
    if (static_cast<size_t>(ret) > ssl->out_left) {
      SSL_DEBUG_MSG(1, "f_send returned %d bytes but only %lu bytes were sent", ret,
                    static_cast<unsigned long>(ssl->out_left));
      return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
    }
    ssl->out_left -= static_cast<size_t>(ret);
  }
  // The counter moves only after the whole record has left; in DTLS the first 2 bytes are the
  // epoch and only the 6 sequence bytes are advanced.
  int counter_start = ssl->conf->transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM ? 2 : 0;
  int i = 8;
  while (i > counter_start && ++ssl->out_ctr[i - 1] == 0) --i;
  if (i == counter_start) {
    SSL_DEBUG_MSG(1, "outgoing message counter would wrap");
    return MBEDTLS_ERR_SSL_COUNTER_WRAPPING;
  }
  return 0;
}

namespace {

// Handshake header, checksum and (DTLS) flight of a message written the first time.
int prepare_outgoing_message(mbedtls_ssl_context *ssl) {
  bool dtls = ssl->conf->transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM;
  // The caller leaves a 4-byte handshake header in front of the body and counts it in out_msglen;
  // the 24-bit length covers only the body.
  if (ssl->out_msgtype == MBEDTLS_SSL_MSG_HANDSHAKE) {
    size_t len = ssl->out_msglen;
    ssl_put_u24(ssl->out_msg + 1, len - 4);
    if (dtls) {
      // Widen to the 12-byte header: message_seq, fragment offset 0, fragment length.
      if (MBEDTLS_SSL_MAX_CONTENT_LEN - len < 8) {
        SSL_DEBUG_MSG(1, "DTLS handshake message too large: size %u, maximum %u", unsigned(len),
                      unsigned(MBEDTLS_SSL_MAX_CONTENT_LEN - 12));
        return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
      }
      // The body is moved back by 8 bytes with memmove because source and destination overlap.
      std::memmove(ssl->out_msg + 12, ssl->out_msg + 4, len - 4);
      ssl->out_msglen += 8;
      // HelloRequest always carries message sequence 0 and does not advance out_msg_seq.
      if (ssl->out_msg[0] == MBEDTLS_SSL_HS_HELLO_REQUEST) {
        ssl_put_u16(ssl->out_msg + 4, 0);
      } else {
        ssl_put_u16(ssl->out_msg + 4, ssl->handshake->out_msg_seq);
        ++ssl->handshake->out_msg_seq;
      }
      // Fragment offset 0 and a fragment length equal to the body length mark the message as sent
      // whole.
      ssl_put_u24(ssl->out_msg + 6, 0);
      ssl_put_u24(ssl->out_msg + 9, len - 4);
    }
    // The checksum covers the full message as sent, including the DTLS header, and skips
    // HelloRequest.
    if (ssl->out_msg[0] != MBEDTLS_SSL_HS_HELLO_REQUEST && ssl->handshake != nullptr)
      ssl->handshake->update_checksum(ssl, ssl->out_msg, ssl->out_msglen);
  }
  // DTLS keeps handshake and ChangeCipherSpec messages in the current flight so they can be
  // retransmitted.
  if (dtls && ssl->handshake != nullptr &&
      (ssl->out_msgtype == MBEDTLS_SSL_MSG_HANDSHAKE || ssl->out_msgtype == MBEDTLS_SSL_MSG_CHANGE_CIPHER_SPEC)) {
    int ret = ssl_flight_append(ssl);
    if (ret != 0) {
      SSL_DEBUG_RET(1, "ssl_flight_append", ret);
      return ret;
    }
  }
  return 0;
}

}  // namespace

int mbedtls_ssl_write_record(mbedtls_ssl_context *ssl) {
  // Retransmitted messages are already framed and hashed, so framing them again would add a second
  // header and advance the sequence number.
  bool resending = ssl->conf->transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM && ssl->handshake != nullptr &&
                   ssl->handshake->retransmit_state == MBEDTLS_SSL_RETRANS_SENDING;
  if (!resending) {
    int ret = prepare_outgoing_message(ssl);
    if (ret != 0) return ret;
  }
  ssl->out_hdr[0] = static_cast<unsigned char>(ssl->out_msgtype);
  mbedtls_ssl_write_version(ssl->major_ver, ssl->minor_ver, ssl->conf->transport, ssl->out_hdr + 1);
  // The plaintext length is written first and rewritten after encryption to include IV, MAC and
  // padding.
  ssl_put_u16(ssl->out_len, ssl->out_msglen);
  if (ssl->transform_out != nullptr) {
    int ret = ssl_encrypt_buf(ssl);
    if (ret != 0) {
      SSL_DEBUG_RET(1, "ssl_encrypt_buf", ret);
      return ret;
    }
    ssl_put_u16(ssl->out_len, ssl->out_msglen);
  }
  // out_left counts header plus body, and flushing sends all of it.
  ssl->out_left = ssl_hdr_len(ssl) + ssl->out_msglen;
  SSL_DEBUG_MSG(3, "output record: msgtype = %d, version = [%d:%d], msglen = %d", ssl->out_hdr[0], ssl->out_hdr[1],
                ssl->out_hdr[2], int(ssl->out_msglen));
  SSL_DEBUG_BUF(4, "output record sent to network", ssl->out_hdr, ssl->out_left);
  // If the flush stops early, the record stays pending in out_buf and out_left says how much
  // remains.
  int ret = mbedtls_ssl_flush_output(ssl);
  if (ret != 0) SSL_DEBUG_RET(1, "mbedtls_ssl_flush_output", ret);
  return ret;
}

// The caller has already written the message body at out_msg; len is its length.
int ssl_write_message(mbedtls_ssl_context *ssl, int type, size_t len) {
  ssl->out_msgtype = type;
  ssl->out_msglen = len;
  int ret = mbedtls_ssl_write_record(ssl);
  if (ret != 0) SSL_DEBUG_RET(1, "mbedtls_ssl_write_record", ret);
  return ret;
}

// len counts the 4-byte handshake header in front of the body, whose type byte is filled in here.
int ssl_write_handshake_message(mbedtls_ssl_context *ssl, unsigned char hs_type, size_t len) {
  ssl->out_msg[0] = hs_type;
  return ssl_write_message(ssl, MBEDTLS_SSL_MSG_HANDSHAKE, len);
}

int mbedtls_ssl_send_alert_message(mbedtls_ssl_context *ssl, unsigned char level, unsigned char message) {
  if (ssl == nullptr || ssl->conf == nullptr) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  // A pending record is flushed first and no alert is written in that call, so the caller must
  // call again to send it.
  if (ssl->out_left != 0) return mbedtls_ssl_flush_output(ssl);
  SSL_DEBUG_MSG(2, "=> send alert message");
  SSL_DEBUG_MSG(3, "send alert level=%u message=%u", level, message);
  ssl->out_msg[0] = level;
  ssl->out_msg[1] = message;
  int ret = ssl_write_message(ssl, MBEDTLS_SSL_MSG_ALERT, 2);
  SSL_DEBUG_MSG(2, "<= send alert message");
  return ret;
}

int mbedtls_ssl_send_fatal_handshake_failure(mbedtls_ssl_context *ssl) {
  return mbedtls_ssl_send_alert_message(ssl, MBEDTLS_SSL_ALERT_LEVEL_FATAL, MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE);
}

// The alert is sent as fatal and any failure to send it is only logged, so the caller always gets
// ret back.
int ssl_fail_with_alert(mbedtls_ssl_context *ssl, const char *text, unsigned char alert, int ret) {
  SSL_DEBUG_MSG(1, "%s", text);
  ssl_send_fatal_alert(ssl, alert);
  return ret;
}

void ssl_send_fatal_alert(mbedtls_ssl_context *ssl, unsigned char message) {
  int ret = mbedtls_ssl_send_alert_message(ssl, MBEDTLS_SSL_ALERT_LEVEL_FATAL, message);
  if (ret != 0) SSL_DEBUG_RET(1, "mbedtls_ssl_send_alert_message", ret);
}

int mbedtls_ssl_close_notify(mbedtls_ssl_context *ssl) {
  if (ssl == nullptr || ssl->conf == nullptr) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  SSL_DEBUG_MSG(2, "=> write close notify");
  // As with alerts, pending output is flushed first and close_notify waits for a later call.
  if (ssl->out_left != 0) return mbedtls_ssl_flush_output(ssl);
  // Before the handshake is over, nothing is sent and 0 is returned.
  if (ssl->state == MBEDTLS_SSL_HANDSHAKE_OVER) {
    int ret = mbedtls_ssl_send_alert_message(ssl, MBEDTLS_SSL_ALERT_LEVEL_WARNING, MBEDTLS_SSL_ALERT_MSG_CLOSE_NOTIFY);
    if (ret != 0) return ret;
  }
  SSL_DEBUG_MSG(2, "<= write close notify");
  return 0;
}

// ---------------------------------------------------------------- input

int mbedtls_ssl_fetch_input(mbedtls_ssl_context *ssl, size_t nb_want) {
  // Either receive callback is enough; the timeout variant is preferred when both are set.
  if (ssl->f_recv == nullptr && ssl->f_recv_timeout == nullptr) {
    SSL_DEBUG_MSG(1, "Bad usage of mbedtls_ssl_set_bio() or mbedtls_ssl_set_bio()");
    return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  }
  // nb_want counts bytes from in_hdr, so it may not exceed the space after in_hdr.
  if (nb_want > ssl->in_buf_len - static_cast<size_t>(ssl->in_hdr - ssl->in_buf)) {
    SSL_DEBUG_MSG(1, "requesting more data than fits");
    return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  }
  if (ssl->conf->transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM) return ssl_dtls_fetch_input(ssl, nb_want);
  // in_left holds bytes already read into in_hdr; after a want-read error it is kept, so a
  // repeated call only fetches the rest.
  while (ssl->in_left < nb_want) {
    size_t len = nb_want - ssl->in_left;
    int ret;
    // An expired timer turns into a timeout before any receive call is made.
    if (ssl_timer_expired(ssl))
      ret = MBEDTLS_ERR_SSL_TIMEOUT;
    else if (ssl->f_recv_timeout != nullptr)
      ret = ssl->f_recv_timeout(ssl->p_bio, ssl->in_hdr + ssl->in_left, len, ssl->conf->read_timeout);
    else
      ret = ssl->f_recv(ssl->p_bio, ssl->in_hdr + ssl->in_left, len);
    SSL_DEBUG_RET(2, "ssl->f_recv(_timeout)", ret);
    // A receive of zero bytes means the peer closed the connection.
    if (ret == 0) return MBEDTLS_ERR_SSL_CONN_EOF;
    if (ret < 0) return ret;
    if (static_cast<size_t>(ret) > len) {
      SSL_DEBUG_MSG(1, "f_recv returned %d bytes but only %lu were requested", ret, static_cast<unsigned long>(len));
      return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
    }
    ssl->in_left += static_cast<size_t>(ret);
  }
  return 0;
}

namespace {

// Header checks of a stream record before its body is read.
int check_record_header(mbedtls_ssl_context *ssl) {
  int major, minor;
  mbedtls_ssl_read_version(&major, &minor, ssl->conf->transport, ssl->in_hdr + 1);
  SSL_DEBUG_MSG(3, "input record: msgtype = %d, version = [%d:%d], msglen = %d", ssl->in_msgtype, major, minor,
                int(ssl->in_msglen));
  // Valid record types are a contiguous range from ChangeCipherSpec to application data.
  if (ssl->in_msgtype < MBEDTLS_SSL_MSG_CHANGE_CIPHER_SPEC || ssl->in_msgtype > MBEDTLS_SSL_MSG_APPLICATION_DATA) {
    SSL_DEBUG_MSG(1, "unknown record type");
    if (ssl->conf->transport == MBEDTLS_SSL_TRANSPORT_STREAM)
      read_path_alert(ssl, MBEDTLS_SSL_ALERT_MSG_UNEXPECTED_MESSAGE);
    return MBEDTLS_ERR_SSL_INVALID_RECORD;
  }
  if (major != ssl->major_ver) {
    SSL_DEBUG_MSG(1, "major version mismatch");
    return MBEDTLS_ERR_SSL_INVALID_RECORD;
  }
  // Minor versions above the configured maximum are refused; lower ones pass this check.
  if (minor > ssl->conf->max_minor_ver) {
    SSL_DEBUG_MSG(1, "minor version mismatch");
    return MBEDTLS_ERR_SSL_INVALID_RECORD;
  }
  if (ssl->in_msglen > MBEDTLS_SSL_MAX_RECORD_LEN) {
    SSL_DEBUG_MSG(1, "bad message length");
    return MBEDTLS_ERR_SSL_INVALID_RECORD;
  }
  // room is the space from in_iv to the end of the input buffer.
  auto room = [&] { return ssl->in_buf_len - static_cast<size_t>(ssl->in_iv - ssl->in_buf); };
  if (ssl->in_msglen > room()) {
    // Growth to the record length plus 100 is tried, and success is judged by checking the room
    // again.
    ssl_in_buf_modify(ssl, ssl->in_msglen + 100);
    if (ssl->in_msglen > room()) {
      SSL_DEBUG_MSG(1, "bad message length");
      return MBEDTLS_ERR_SSL_INVALID_RECORD;
    }
  }
  if (ssl->conf->transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM) {
    // The first 2 counter bytes of a DTLS record are its epoch; records from another epoch come
    // back as unexpected and are skipped alone.
    unsigned int epoch = static_cast<unsigned int>(ssl_get_u16(ssl->in_ctr));
    if (epoch != ssl->in_epoch) {
      SSL_DEBUG_MSG(1, "record from another epoch: expected %d, received %d", ssl->in_epoch, int(epoch));
      return MBEDTLS_ERR_SSL_UNEXPECTED_RECORD;
    }
    if (ssl->in_msgtype == MBEDTLS_SSL_MSG_CHANGE_CIPHER_SPEC && ssl->state != MBEDTLS_SSL_CLIENT_CHANGE_CIPHER_SPEC &&
        ssl->state != MBEDTLS_SSL_SERVER_CHANGE_CIPHER_SPEC) {
      SSL_DEBUG_MSG(1, "dropping unexpected ChangeCipherSpec");
      return MBEDTLS_ERR_SSL_UNEXPECTED_RECORD;
    }
    if (ssl->in_msgtype == MBEDTLS_SSL_MSG_APPLICATION_DATA && ssl->state != MBEDTLS_SSL_HANDSHAKE_OVER) {
      SSL_DEBUG_MSG(1, "dropping unexpected ApplicationData");
      return MBEDTLS_ERR_SSL_UNEXPECTED_RECORD;
    }
  }
  const mbedtls_ssl_transform *transform = ssl->transform_in;
  bool bad_length;
  // Without a transform the plaintext must be 1 to in_content_len bytes; with one, between minlen
  // and minlen plus in_content_len plus 256 for padding.
  if (transform == nullptr)
    bad_length = ssl->in_msglen < 1 || ssl->in_msglen > ssl->in_content_len;
  else
    bad_length = ssl->in_msglen < transform->minlen ||
                 ssl->in_msglen > transform->minlen + ssl->in_content_len + 256;
  if (bad_length) {
    SSL_DEBUG_MSG(1, "bad message length");
    return MBEDTLS_ERR_SSL_INVALID_RECORD;
  }
  return 0;
}

// DTLS drops a bad record, with the rest of its datagram, and reads on.
int drop_datagram(mbedtls_ssl_context *ssl, const char *what) {
  // Clearing next_record_offset and in_left drops every byte still buffered from the datagram; the
  // continue code makes the read loop fetch again.
  SSL_DEBUG_MSG(1, "discarding invalid record (%s)", what);
  ssl->next_record_offset = 0;
  ssl->in_left = 0;
  return MBEDTLS_ERR_SSL_CONTINUE_PROCESSING;
}

// Reads, checks and decrypts the next record.
int get_next_record(mbedtls_ssl_context *ssl) {
  bool dtls = ssl->conf->transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM;
  size_t hdr_len = ssl_hdr_len(ssl);
  // Only the header is read first, because the body length is known only after it.
  int ret = mbedtls_ssl_fetch_input(ssl, hdr_len);
  if (ret != 0) {
    SSL_DEBUG_RET(1, "mbedtls_ssl_fetch_input", ret);
    return ret;
  }
  ssl->in_msgtype = ssl->in_hdr[0];
  ssl->in_msglen = ssl_get_u16(ssl->in_len);
  ret = check_record_header(ssl);
  // In DTLS an unexpected record is skipped alone by pointing next_record_offset past it, clamped
  // to the bytes held; any other header error drops the datagram.
  if (ret != 0 && dtls) {
    if (ret != MBEDTLS_ERR_SSL_UNEXPECTED_RECORD) return drop_datagram(ssl, "header");
    SSL_DEBUG_MSG(1, "discarding unexpected record (header)");
    ssl->next_record_offset = hdr_len + ssl->in_msglen;
    if (ssl->next_record_offset > ssl->in_left) ssl->next_record_offset = ssl->in_left;
    return MBEDTLS_ERR_SSL_CONTINUE_PROCESSING;
  }
  if (ret != 0) return ret;

  if (dtls) {
    // A record that overruns its datagram is dropped with the datagram.
    if (ssl->in_left < hdr_len + ssl->in_msglen) return drop_datagram(ssl, "header");
    // next_record_offset marks where the next record of the same datagram starts.
    ssl->next_record_offset = hdr_len + ssl->in_msglen;
    if (ssl->next_record_offset < ssl->in_left) SSL_DEBUG_MSG(3, "more than one record within datagram");
  } else {
    // TLS reads the body now; in_left then goes to 0 so the next record is fetched fresh at
    // in_hdr.
    ret = mbedtls_ssl_fetch_input(ssl, hdr_len + ssl->in_msglen);
    if (ret != 0) {
      SSL_DEBUG_RET(1, "mbedtls_ssl_fetch_input", ret);
      return ret;
    }
    ssl->in_left = 0;
  }
  SSL_DEBUG_BUF(4, "input record from network", ssl->in_hdr, hdr_len + ssl->in_msglen);

  if (ssl->transform_in != nullptr) {
    ret = ssl_decrypt_buf(ssl);
    if (ret != 0) {
      SSL_DEBUG_RET(1, "ssl_decrypt_buf", ret);
      // DTLS silently drops records with a bad MAC or length, except when a Finished message is
      // expected, where the error is returned.
      bool finished_expected =
          ssl->state == MBEDTLS_SSL_CLIENT_FINISHED || ssl->state == MBEDTLS_SSL_SERVER_FINISHED;
      if (dtls && !finished_expected && (ret == MBEDTLS_ERR_SSL_INVALID_MAC || ret == MBEDTLS_ERR_SSL_INVALID_RECORD))
        return drop_datagram(ssl, "mac");
      // In TLS a bad MAC also produces a bad_record_mac alert during the handshake.
      if (ret == MBEDTLS_ERR_SSL_INVALID_MAC) read_path_alert(ssl, MBEDTLS_SSL_ALERT_MSG_BAD_RECORD_MAC);
      return ret;
    }
    // After decryption the plaintext may not exceed the negotiated content length.
    if (ssl->in_msglen > ssl->in_content_len) {
      SSL_DEBUG_MSG(1, "bad message length");
      return MBEDTLS_ERR_SSL_INVALID_RECORD;
    }
  }
  return 0;
}

int consume_current_message(mbedtls_ssl_context *ssl) {
  // A non-zero in_hslen means a handshake message was processed; handshake data and pending
  // application data cannot coexist.
  if (ssl->in_hslen != 0) {
    if (ssl->in_offt != nullptr) {
      SSL_DEBUG_MSG(1, "should never happen");
      return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
    }
    // Further handshake messages in the same record are moved to in_msg so they are parsed next
    // without a new read.
    if (ssl->in_hslen < ssl->in_msglen) {
      ssl->in_msglen -= ssl->in_hslen;
      std::memmove(ssl->in_msg, ssl->in_msg + ssl->in_hslen, ssl->in_msglen);
      SSL_DEBUG_BUF(4, "remaining content in record", ssl->in_msg, ssl->in_msglen);
    } else {
      ssl->in_msglen = 0;
    }
    ssl->in_hslen = 0;
  } else if (ssl->in_offt != nullptr) {
    return 0;  // application data not yet read
  } else {
    ssl->in_msglen = 0;
  }
  return 0;
}

int prepare_handshake_record(mbedtls_ssl_context *ssl) {
  size_t hs_hdr = ssl_hs_hdr_len(ssl);
  if (ssl->in_msglen < hs_hdr) {
    SSL_DEBUG_MSG(1, "handshake message too short: %d", int(ssl->in_msglen));
    return MBEDTLS_ERR_SSL_INVALID_RECORD;
  }
  // in_hslen is the header length plus the 24-bit body length at bytes 1 to 3; a TLS header of 4
  // and a body length of 80 give 84.
  ssl->in_hslen = hs_hdr + ssl_get_u24(ssl->in_msg + 1);
  SSL_DEBUG_MSG(3, "handshake message: msglen = %d, type = %d, hslen = %d", int(ssl->in_msglen), ssl->in_msg[0],
                int(ssl->in_hslen));
  if (ssl->conf->transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM) return ssl_dtls_prepare_handshake(ssl);
  // A TLS handshake message must lie wholly inside one record.
  if (ssl->in_msglen < ssl->in_hslen) {
    SSL_DEBUG_MSG(1, "TLS handshake fragmentation not supported");
    return MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE;
  }
  return 0;
}

}  // namespace

int mbedtls_ssl_read_record_layer(mbedtls_ssl_context *ssl) {
  int ret = consume_current_message(ssl);
  if (ret != 0) return ret;
  // A message left in the current record is returned without reading from the network.
  if (ssl->in_msglen > 0) return 0;  // a further message waits in the current record
  return get_next_record(ssl);
}

int mbedtls_ssl_handle_message_type(mbedtls_ssl_context *ssl) {
  if (ssl->in_msgtype == MBEDTLS_SSL_MSG_HANDSHAKE) {
    int ret = prepare_handshake_record(ssl);
    if (ret != 0) return ret;
  }
  // The peer's next message shows it has our last flight: the held handshake state goes.
  if (ssl->conf->transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM && ssl->state == MBEDTLS_SSL_HANDSHAKE_OVER &&
      ssl->handshake != nullptr && ssl->in_msgtype != MBEDTLS_SSL_MSG_HANDSHAKE)
    ssl_release_held_handshake(ssl);
  if (ssl->in_msgtype == MBEDTLS_SSL_MSG_ALERT) {
    // An alert is exactly 2 bytes: level and description.
    if (ssl->in_msglen != 2) {
      SSL_DEBUG_MSG(1, "invalid alert message, len: %d", int(ssl->in_msglen));
      return MBEDTLS_ERR_SSL_INVALID_RECORD;
    }
    SSL_DEBUG_MSG(2, "got an alert message, type: [%d:%d]", ssl->in_msg[0], ssl->in_msg[1]);
    if (ssl->in_msg[0] == MBEDTLS_SSL_ALERT_LEVEL_FATAL) {
      SSL_DEBUG_MSG(1, "is a fatal alert message (msg %d)", ssl->in_msg[1]);
      return MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE;
    }
    if (ssl->in_msg[0] == MBEDTLS_SSL_ALERT_LEVEL_WARNING) {
      if (ssl->in_msg[1] == MBEDTLS_SSL_ALERT_MSG_CLOSE_NOTIFY) {
        SSL_DEBUG_MSG(2, "is a close notify message");
        return MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY;
      }
      // A no_renegotiation warning returns 0, so the caller sees the alert record.
      if (ssl->in_msg[1] == MBEDTLS_SSL_ALERT_MSG_NO_RENEGOTIATION) {
        SSL_DEBUG_MSG(2, "is a SSLv3 no renegotiation alert");
        return 0;
      }
    }
    // Any other warning returns non-fatal, and the read loop skips it and reads the next record.
    return MBEDTLS_ERR_SSL_NON_FATAL;
  }
  return 0;
}

void mbedtls_ssl_update_handshake_status(mbedtls_ssl_context *ssl) {
  // The checksum covers exactly in_hslen bytes of the current handshake message, and only while
  // the handshake runs.
  if (ssl->state != MBEDTLS_SSL_HANDSHAKE_OVER && ssl->handshake != nullptr)
    ssl->handshake->update_checksum(ssl, ssl->in_msg, ssl->in_hslen);
  // In DTLS each processed handshake message advances the expected incoming message sequence.
  if (ssl->conf->transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM && ssl->handshake != nullptr)
    ++ssl->handshake->in_msg_seq;
}

int ssl_read_message(mbedtls_ssl_context *ssl) {
  int ret = mbedtls_ssl_read_record(ssl);
  if (ret != 0) SSL_DEBUG_RET(1, "mbedtls_ssl_read_record", ret);
  return ret;
}

int ssl_read_record_unhashed(mbedtls_ssl_context *ssl) {
  int ret;
  // continue inside do-while jumps to the condition, which loops on the continue code; non-fatal
  // alerts from the message step loop too.
  do {
    ret = mbedtls_ssl_read_record_layer(ssl);
    if (ret == MBEDTLS_ERR_SSL_CONTINUE_PROCESSING) continue;
    if (ret != 0) {
      SSL_DEBUG_RET(1, "mbedtls_ssl_read_record_layer", ret);
      return ret;
    }
    ret = mbedtls_ssl_handle_message_type(ssl);
  } while (ret == MBEDTLS_ERR_SSL_NON_FATAL || ret == MBEDTLS_ERR_SSL_CONTINUE_PROCESSING);
  if (ret != 0) SSL_DEBUG_RET(1, "mbedtls_ssl_handle_message_type", ret);
  return ret;
}

int mbedtls_ssl_read_record(mbedtls_ssl_context *ssl) {
  SSL_DEBUG_MSG(2, "=> read record");
  // keep_current_message hands back the previous message once, without reading or hashing it
  // again.
  if (ssl->keep_current_message) {
    SSL_DEBUG_MSG(2, "<= reuse previously read message");
    ssl->keep_current_message = 0;
    return 0;
  }
  int ret = ssl_read_record_unhashed(ssl);
  if (ret != 0) return ret;
  // Handshake messages are hashed here, after framing, so a message reused through
  // keep_current_message is not hashed twice.
  if (ssl->in_msgtype == MBEDTLS_SSL_MSG_HANDSHAKE) mbedtls_ssl_update_handshake_status(ssl);
  SSL_DEBUG_MSG(2, "<= read record");
  return 0;
}

// ---------------------------------------------------------------- application data

int mbedtls_ssl_write(mbedtls_ssl_context *ssl, const unsigned char *buf, size_t len) {
  if (ssl == nullptr || ssl->conf == nullptr) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  SSL_DEBUG_MSG(2, "=> write");
  int ret;
  // Application data is written only after a completed handshake, which is driven from here.
  if (ssl->state != MBEDTLS_SSL_HANDSHAKE_OVER) {
    ret = mbedtls_ssl_handshake(ssl);
    if (ret != 0) {
      SSL_DEBUG_RET(1, "mbedtls_ssl_handshake", ret);
      return ret;
    }
  }
  // TLS truncates to the maximum fragment length and reports the shorter count, so the caller
  // writes the rest later; DTLS refuses oversize data.
  size_t max_len = mbedtls_ssl_get_max_frag_len(ssl);
  if (len > max_len) {
    if (ssl->conf->transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM) {
      SSL_DEBUG_MSG(1, "fragment larger than the (negotiated) maximum fragment length: %d > %d", int(len),
                    int(max_len));
      return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
    }
    len = max_len;
  }
  // A call that finds a record still pending only flushes it and reports len without copying buf,
  // which fits a caller repeating the same data after a want-write.
  if (ssl->out_left != 0) {
    ret = mbedtls_ssl_flush_output(ssl);
    if (ret != 0) {
      SSL_DEBUG_RET(1, "mbedtls_ssl_flush_output", ret);
      return ret;
    }
  } else {
    if (len > 0) std::memcpy(ssl->out_msg, buf, len);
    ret = ssl_write_message(ssl, MBEDTLS_SSL_MSG_APPLICATION_DATA, len);
    if (ret != 0) return ret;
  }
  SSL_DEBUG_MSG(2, "<= write");
  // The return value is the number of bytes taken from buf.
  return static_cast<int>(len);
}

namespace {

// Reads records until application data is pending. A peer's HelloRequest (or, on
// a server, ClientHello) is ignored: renegotiation is never done and the read
// path does not write.
int read_application_record(mbedtls_ssl_context *ssl) {
  while (ssl->in_offt == nullptr) {
    // The read timer is started only when it is not already running, which f_get_timer reports as
    // -1.
    if (ssl->f_get_timer != nullptr && ssl->f_get_timer(ssl->p_timer) == -1) ssl_set_timer(ssl, ssl->conf->read_timeout);
    int ret = mbedtls_ssl_read_record(ssl);
    // End of connection is reported as 0, which mbedtls_ssl_read returns as zero bytes read.
    if (ret == MBEDTLS_ERR_SSL_CONN_EOF) return 0;
    if (ret != 0) {
      SSL_DEBUG_RET(1, "mbedtls_ssl_read_record", ret);
      return ret;
    }
    // Empty records (IV randomisation of some peers) are skipped; four in a row
    // already fail in the record layer.
    if (ssl->in_msglen == 0 && ssl->in_msgtype == MBEDTLS_SSL_MSG_APPLICATION_DATA) continue;
    if (ssl->in_msgtype == MBEDTLS_SSL_MSG_HANDSHAKE) {
      bool client = ssl->conf->endpoint == MBEDTLS_SSL_IS_CLIENT;
      // A client accepts only a HelloRequest with an empty body; a server accepts a ClientHello;
      // both are then ignored.
      bool accepted = client ? ssl->in_msg[0] == MBEDTLS_SSL_HS_HELLO_REQUEST && ssl->in_hslen == ssl_hs_hdr_len(ssl)
                             : ssl->in_msg[0] == MBEDTLS_SSL_HS_CLIENT_HELLO;
      if (!accepted) {
        SSL_DEBUG_MSG(1, client ? "handshake received (not HelloRequest)" : "handshake received (not ClientHello)");
        // DTLS skips other handshake messages; TLS fails with unexpected message.
        if (ssl->conf->transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM) continue;
        return MBEDTLS_ERR_SSL_UNEXPECTED_MESSAGE;
      }
      SSL_DEBUG_MSG(3, "ignoring renegotiation request");
      continue;
    }
    if (ssl->in_msgtype == MBEDTLS_SSL_MSG_ALERT) {
      SSL_DEBUG_MSG(2, "ignoring non-fatal non-closure alert");
      // A warning alert that reached this point ends the call with want-read, and the caller reads
      // again.
      return MBEDTLS_ERR_SSL_WANT_READ;
    }
    if (ssl->in_msgtype != MBEDTLS_SSL_MSG_APPLICATION_DATA) {
      SSL_DEBUG_MSG(1, "bad application data message");
      return MBEDTLS_ERR_SSL_UNEXPECTED_MESSAGE;
    }
    // in_offt marks the start of unread application data and ends the loop.
    ssl->in_offt = ssl->in_msg;
    // Once data has arrived after the handshake, the read timer is stopped.
    if (ssl->state == MBEDTLS_SSL_HANDSHAKE_OVER) ssl_set_timer(ssl, 0);
  }
  // 1 tells mbedtls_ssl_read that application data is pending at in_offt.
  return 1;
}

}  // namespace

int mbedtls_ssl_read(mbedtls_ssl_context *ssl, unsigned char *buf, size_t len) {
  if (ssl == nullptr || ssl->conf == nullptr) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  SSL_DEBUG_MSG(2, "=> read");
  // DTLS sends any pending output and, when a retransmission is in progress, resends the flight
  // before reading.
  if (ssl->conf->transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM) {
    int ret = mbedtls_ssl_flush_output(ssl);
    if (ret != 0) return ret;
    if (ssl->handshake != nullptr && ssl->handshake->retransmit_state == MBEDTLS_SSL_RETRANS_SENDING) {
      ret = mbedtls_ssl_resend(ssl);
      if (ret != 0) return ret;
    }
  }
  if (ssl->state != MBEDTLS_SSL_HANDSHAKE_OVER) {
    int ret = mbedtls_ssl_handshake(ssl);
    if (ret != 0) {
      SSL_DEBUG_RET(1, "mbedtls_ssl_handshake", ret);
      return ret;
    }
  }
  int ret = read_application_record(ssl);
  // 0 means the connection ended and a negative value is an error; both are returned unchanged.
  if (ret <= 0) return ret;
  // A record can be read over several calls: with 100 bytes pending and len 30, 30 are copied, 70
  // remain and in_offt advances by 30.
  size_t n = std::min(len, ssl->in_msglen);
  if (n > 0) std::memcpy(buf, ssl->in_offt, n);
  ssl->in_msglen -= n;
  if (ssl->in_msglen == 0) {
    // With all data read, in_offt is cleared so the next read consumes the record and fetches a
    // new one.
    ssl->in_offt = nullptr;
    ssl->keep_current_message = 0;
  } else {
    ssl->in_offt += n;
  }
  SSL_DEBUG_MSG(2, "<= read");
  return static_cast<int>(n);
}
