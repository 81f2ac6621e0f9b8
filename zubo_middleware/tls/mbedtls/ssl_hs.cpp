// SSL handshake core shared by client and server: handshake record, running
// checksums, PRFs, key schedule, Certificate, ChangeCipherSpec and Finished,
// certificate checks and the end of a handshake.
#include <algorithm>
#include <cstring>

#include "mbedtls/oid.h"
#include "zubo_middleware/tls/mbedtls/ssl_core.h"

// Runs the handshake steps that TLS and DTLS clients and servers share. A handshake record is
// built by mbedtls_ssl_handshake_params_init and torn down by mbedtls_ssl_handshake_free; it holds
// running MD5, SHA-1 and SHA-256 transcript hashes that are fed through its update_checksum
// pointer. mbedtls_ssl_derive_keys picks the tls_prf, calc_verify and calc_finished pointers by
// protocol version, then turns the premaster into a master secret and a key block for the
// negotiated transform. The Certificate, ChangeCipherSpec and Finished writers and parsers move
// ssl->state forward, and Finished switches outbound traffic to the negotiated transform.
// ssl_run_handshake_step dispatches on ssl->state through a caller's table, and
// mbedtls_ssl_handshake_wrapup promotes the negotiated session and transform.
static const char kSslDebugFile[] = "zubo_middleware/tls/mbedtls/ssl_tls";

// ---------------------------------------------------------------- checksums

namespace {

// Installed by mbedtls_ssl_handshake_params_init, before the version is known, so every message is
// fed to all three transcript hashes until mbedtls_ssl_optimize_checksum narrows the set.
void update_checksum_start(mbedtls_ssl_context *ssl, const unsigned char *buf, size_t len) {
  mbedtls_md5_update_ret(&ssl->handshake->fin_md5, buf, len);
  mbedtls_sha1_update_ret(&ssl->handshake->fin_sha1, buf, len);
  mbedtls_sha256_update_ret(&ssl->handshake->fin_sha256, buf, len);
}

// Used below TLS 1.2, where calc_verify_tls and the Finished PRF read only the MD5 and SHA-1
// transcripts.
void update_checksum_md5sha1(mbedtls_ssl_context *ssl, const unsigned char *buf, size_t len) {
  mbedtls_md5_update_ret(&ssl->handshake->fin_md5, buf, len);
  mbedtls_sha1_update_ret(&ssl->handshake->fin_sha1, buf, len);
}

// TLS 1.2 keeps SHA-1 beside SHA-256 for a CertificateVerify signed over SHA-1.
void update_checksum_sha256(mbedtls_ssl_context *ssl, const unsigned char *buf, size_t len) {
  mbedtls_sha1_update_ret(&ssl->handshake->fin_sha1, buf, len);
  mbedtls_sha256_update_ret(&ssl->handshake->fin_sha256, buf, len);
}

// MD5 || SHA-1 of the handshake messages so far, computed on copies.
void calc_verify_tls(const mbedtls_ssl_context *ssl, unsigned char *hash, size_t *hlen) {
  mbedtls_md5_context md5;
  mbedtls_sha1_context sha1;
  mbedtls_md5_init(&md5);
  mbedtls_sha1_init(&sha1);
  // The running contexts are cloned and the clones finished, so the transcript keeps accumulating
  // after this call; the verify hash can be taken more than once, for example for the session hash
  // and later for Finished.
  mbedtls_md5_clone(&md5, &ssl->handshake->fin_md5);
  mbedtls_sha1_clone(&sha1, &ssl->handshake->fin_sha1);
  mbedtls_md5_finish_ret(&md5, hash);
  // The output is 16 bytes of MD5 followed by 20 bytes of SHA-1, so hash must hold at least 36
  // bytes.
  mbedtls_sha1_finish_ret(&sha1, hash + 16);
  *hlen = 36;
  mbedtls_md5_free(&md5);
  mbedtls_sha1_free(&sha1);
}

}  // namespace

// Finishes a clone of the SHA-1 transcript, leaving the running context untouched, for signatures
// that use SHA-1 under TLS 1.2.
void ssl_tls12_sha1_verify(const mbedtls_ssl_context *ssl, unsigned char hash[20]) {
  mbedtls_sha1_context sha1;
  mbedtls_sha1_init(&sha1);
  mbedtls_sha1_clone(&sha1, &ssl->handshake->fin_sha1);
  mbedtls_sha1_finish_ret(&sha1, hash);
  mbedtls_sha1_free(&sha1);
}

namespace {

// The TLS 1.2 verify hash is the 32-byte SHA-256 of the transcript, also taken from a clone so
// hashing can continue.
void calc_verify_tls_sha256(const mbedtls_ssl_context *ssl, unsigned char *hash, size_t *hlen) {
  mbedtls_sha256_context sha256;
  mbedtls_sha256_init(&sha256);
  mbedtls_sha256_clone(&sha256, &ssl->handshake->fin_sha256);
  mbedtls_sha256_finish_ret(&sha256, hash);
  *hlen = 32;
  mbedtls_sha256_free(&sha256);
}

// Finished verify data of the given end: PRF(master, label, verify hash), 12 bytes.
void calc_finished_with(mbedtls_ssl_context *ssl, unsigned char *buf, int from) {
  const char *sender = from == MBEDTLS_SSL_IS_CLIENT ? "client finished" : "server finished";
  // Falls back to the active session once session_negotiate has been promoted and set to null by
  // mbedtls_ssl_handshake_wrapup.
  mbedtls_ssl_session *session = ssl->session_negotiate != nullptr ? ssl->session_negotiate : ssl->session;
  // 36 bytes is the larger of the two calc_verify outputs (36 for MD5 plus SHA-1, 32 for SHA-256).
  unsigned char hash[36];
  size_t hlen = 0;
  ssl->handshake->calc_verify(ssl, hash, &hlen);
  ssl->handshake->tls_prf(session->master, 48, sender, hash, hlen, buf, 12);
  ssl_zeroize(hash, sizeof(hash));
}

// P_hash of RFC 2246/5246; xors into out when asked (the TLS 1.0 PRF).
int p_hash(mbedtls_md_type_t md_type, const unsigned char *secret, size_t slen, const unsigned char *seed,
           size_t seed_len, unsigned char *out, size_t out_len, bool xor_out) {
  const mbedtls_md_info_t *info = mbedtls_md_info_from_type(md_type);
  if (info == nullptr) return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
  size_t md_len = mbedtls_md_get_size(info);
  unsigned char a[MBEDTLS_MD_MAX_SIZE];
  unsigned char block[MBEDTLS_MD_MAX_SIZE];
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  // The third argument asks for an HMAC context, which every later call needs.
  int ret = mbedtls_md_setup(&md, info, 1);
  if (ret == 0) ret = mbedtls_md_hmac_starts(&md, secret, slen);
  if (ret == 0) ret = mbedtls_md_hmac_update(&md, seed, seed_len);
  // A(1) = HMAC(secret, seed); the loop then yields HMAC(secret, A(i) || seed) blocks and advances
  // A(i+1) = HMAC(secret, A(i)).
  if (ret == 0) ret = mbedtls_md_hmac_finish(&md, a);
  for (size_t off = 0; ret == 0 && off < out_len; off += md_len) {
    ret = mbedtls_md_hmac_reset(&md);
    if (ret == 0) ret = mbedtls_md_hmac_update(&md, a, md_len);
    if (ret == 0) ret = mbedtls_md_hmac_update(&md, seed, seed_len);
    if (ret == 0) ret = mbedtls_md_hmac_finish(&md, block);
    if (ret == 0) ret = mbedtls_md_hmac_reset(&md);
    if (ret == 0) ret = mbedtls_md_hmac_update(&md, a, md_len);
    if (ret == 0) ret = mbedtls_md_hmac_finish(&md, a);
    // The last block is cut to what remains: with SHA-256 (32 bytes) and out_len 104, the offsets
    // are 0, 32, 64 and 96, and the final pass copies only 8 bytes.
    size_t n = std::min(md_len, out_len - off);
    // With xor_out the block is XORed into what out already holds, which lets the caller combine
    // the MD5 and SHA-1 streams in place.
    for (size_t j = 0; j < n; ++j) out[off + j] = xor_out ? out[off + j] ^ block[j] : block[j];
  }
  mbedtls_md_free(&md);
  ssl_zeroize(a, sizeof(a));
  ssl_zeroize(block, sizeof(block));
  return ret;
}

// label || random into seed; false when it does not fit.
bool build_seed(const char *label, const unsigned char *random, size_t rlen, unsigned char *seed, size_t max,
                size_t *seed_len) {
  size_t label_len = std::strlen(label);
  // Returns false rather than overflowing: "key expansion" is 13 bytes, so with 64 random bytes
  // the seed is 77 bytes, which fits both PRF seed buffers.
  if (label_len + rlen > max) return false;
  std::memcpy(seed, label, label_len);
  std::memcpy(seed + label_len, random, rlen);
  *seed_len = label_len + rlen;
  return true;
}

}  // namespace

int ssl_tls1_prf(const unsigned char *secret, size_t slen, const char *label, const unsigned char *random, size_t rlen,
                 unsigned char *dstbuf, size_t dlen) {
  unsigned char seed[108];
  size_t seed_len = 0;
  if (!build_seed(label, random, rlen, seed, sizeof(seed), &seed_len)) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  // The secret is split into two halves that share a middle byte when slen is odd: slen 48 gives
  // half 24 with the SHA-1 half starting at byte 24, while slen 47 gives half 24 starting at byte
  // 23.
  size_t half = (slen + 1) / 2;
  // The MD5 stream is written first without XOR, so dstbuf's prior contents do not matter; the
  // SHA-1 stream is then XORed over it.
  int ret = p_hash(MBEDTLS_MD_MD5, secret, half, seed, seed_len, dstbuf, dlen, false);
  if (ret == 0) ret = p_hash(MBEDTLS_MD_SHA1, secret + slen - half, half, seed, seed_len, dstbuf, dlen, true);
  ssl_zeroize(seed, sizeof(seed));
  return ret;
}

int ssl_tls12_prf_sha256(const unsigned char *secret, size_t slen, const char *label, const unsigned char *random,
                         size_t rlen, unsigned char *dstbuf, size_t dlen) {
  unsigned char seed[100];
  size_t seed_len = 0;
  if (!build_seed(label, random, rlen, seed, sizeof(seed), &seed_len)) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  int ret = p_hash(MBEDTLS_MD_SHA256, secret, slen, seed, seed_len, dstbuf, dlen, false);
  ssl_zeroize(seed, sizeof(seed));
  return ret;
}

// Called once the version and suite are known; after it, messages update only the hashes that
// version's calc_verify reads.
void mbedtls_ssl_optimize_checksum(mbedtls_ssl_context *ssl, const mbedtls_ssl_ciphersuite_t *suite) {
  if (ssl->minor_ver < MBEDTLS_SSL_MINOR_VERSION_3) {
    ssl->handshake->update_checksum = update_checksum_md5sha1;
  } else if (suite->mac == MBEDTLS_MD_SHA384) {
    SSL_DEBUG_MSG(1, "should never happen");
  } else {
    ssl->handshake->update_checksum = update_checksum_sha256;
  }
}

// Restarts all three transcripts from empty; the 0 passed for SHA-256 selects SHA-256 rather than
// SHA-224.
void mbedtls_ssl_reset_checksum(mbedtls_ssl_context *ssl) {
  mbedtls_md5_starts_ret(&ssl->handshake->fin_md5);
  mbedtls_sha1_starts_ret(&ssl->handshake->fin_sha1);
  mbedtls_sha256_starts_ret(&ssl->handshake->fin_sha256, 0);
}

// ---------------------------------------------------------------- handshake record

int mbedtls_ssl_handshake_params_init(mbedtls_ssl_context *ssl) {
  // Frees any earlier handshake record and negotiating transform and session first, so the context
  // can be re-initialised for a renegotiation without leaking them.
  mbedtls_ssl_handshake_free(ssl);
  ssl->transform_negotiate = static_cast<mbedtls_ssl_transform *>(ssl_calloc(1, sizeof(mbedtls_ssl_transform)));
  ssl->session_negotiate = static_cast<mbedtls_ssl_session *>(ssl_calloc(1, sizeof(mbedtls_ssl_session)));
  ssl->handshake =
      static_cast<mbedtls_ssl_handshake_params *>(ssl_calloc(1, sizeof(mbedtls_ssl_handshake_params)));
  // Any single allocation failure undoes all three allocations and leaves the pointers null, so
  // the context is never left half set up.
  if (ssl->transform_negotiate == nullptr || ssl->session_negotiate == nullptr || ssl->handshake == nullptr) {
    SSL_DEBUG_MSG(1, "alloc() of ssl sub-contexts failed");
    ssl_free(ssl->transform_negotiate);
    ssl_free(ssl->session_negotiate);
    ssl_free(ssl->handshake);
    ssl->transform_negotiate = nullptr;
    ssl->session_negotiate = nullptr;
    ssl->handshake = nullptr;
    return MBEDTLS_ERR_SSL_ALLOC_FAILED;
  }
  mbedtls_ssl_session_init(ssl->session_negotiate);
  mbedtls_ssl_transform *transform = ssl->transform_negotiate;
  mbedtls_cipher_init(&transform->cipher_ctx_enc);
  mbedtls_cipher_init(&transform->cipher_ctx_dec);
  mbedtls_md_init(&transform->md_ctx_enc);
  mbedtls_md_init(&transform->md_ctx_dec);

  mbedtls_ssl_handshake_params *hs = ssl->handshake;
  mbedtls_md5_init(&hs->fin_md5);
  mbedtls_sha1_init(&hs->fin_sha1);
  mbedtls_sha256_init(&hs->fin_sha256);
  // The hash contexts must be initialised before they are started here; until the version is known
  // update_checksum_start feeds all three.
  mbedtls_ssl_reset_checksum(ssl);
  hs->update_checksum = update_checksum_start;
  hs->sig_hash_rsa = MBEDTLS_MD_NONE;
  hs->sig_hash_ecdsa = MBEDTLS_MD_NONE;
  mbedtls_dhm_init(&hs->dhm_ctx);
  mbedtls_ecdh_init(&hs->ecdh_ctx);
  hs->sni_authmode = MBEDTLS_SSL_VERIFY_UNSET;
  // In DTLS the client's first flight is prepared right away, while the server waits for the peer
  // before sending, and the retransmission timer starts cancelled.
  if (ssl->conf->transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM) {
    hs->retransmit_state = ssl->conf->endpoint == MBEDTLS_SSL_IS_CLIENT ? MBEDTLS_SSL_RETRANS_PREPARING
                                                                        : MBEDTLS_SSL_RETRANS_WAITING;
    ssl_set_timer(ssl, 0);
  }
  ssl->state = MBEDTLS_SSL_HELLO_REQUEST;
  return 0;
}

void mbedtls_ssl_handshake_free(mbedtls_ssl_context *ssl) {
  // The negotiating transform and session are released even when no handshake record exists.
  ssl_release_transform(&ssl->transform_negotiate);
  ssl_release_session(&ssl->session_negotiate);
  mbedtls_ssl_handshake_params *hs = ssl->handshake;
  if (hs == nullptr) return;
  mbedtls_md5_free(&hs->fin_md5);
  mbedtls_sha1_free(&hs->fin_sha1);
  mbedtls_sha256_free(&hs->fin_sha256);
  mbedtls_dhm_free(&hs->dhm_ctx);
  mbedtls_ecdh_free(&hs->ecdh_ctx);
  ssl_free(hs->curves);
  // Frees only the list nodes; the certificates and keys the nodes point to are not released here.
  for (mbedtls_ssl_key_cert *node = hs->sni_key_cert; node != nullptr;) {
    mbedtls_ssl_key_cert *next = node->next;
    ssl_free(node);
    node = next;
  }
  ssl_free(hs->verify_cookie);
  ssl_free(hs->hs_msg);
  ssl_flight_free(hs->flight);
  // The whole record, including any secrets it holds, is wiped before the memory goes back.
  ssl_zeroize(hs, sizeof(*hs));
  ssl_free(hs);
  ssl->handshake = nullptr;
}

// ---------------------------------------------------------------- key schedule

int mbedtls_ssl_derive_keys(mbedtls_ssl_context *ssl) {
  SSL_DEBUG_MSG(2, "=> derive keys");
  mbedtls_ssl_transform *transform = ssl->transform_negotiate;
  mbedtls_ssl_session *session = ssl->session_negotiate;
  mbedtls_ssl_handshake_params *hs = ssl->handshake;
  const mbedtls_ssl_ciphersuite_t *suite = transform->ciphersuite_info;

  const mbedtls_cipher_info_t *cipher_info = mbedtls_cipher_info_from_type(suite->cipher);
  if (cipher_info == nullptr) {
    SSL_DEBUG_MSG(1, "cipher info for %d not found", suite->cipher);
    return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  }
  const mbedtls_md_info_t *md_info = mbedtls_md_info_from_type(suite->mac);
  if (md_info == nullptr) {
    SSL_DEBUG_MSG(1, "mbedtls_md info for %d not found", suite->mac);
    return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  }
  // The version decides which PRF and verify hash are installed; both must be set before the
  // master secret is computed below, because the extended master secret already uses calc_verify.
  if (ssl->minor_ver == MBEDTLS_SSL_MINOR_VERSION_3) {
    hs->tls_prf = ssl_tls12_prf_sha256;
    hs->calc_verify = calc_verify_tls_sha256;
  } else if (ssl->minor_ver == MBEDTLS_SSL_MINOR_VERSION_1 || ssl->minor_ver == MBEDTLS_SSL_MINOR_VERSION_2) {
    hs->tls_prf = ssl_tls1_prf;
    hs->calc_verify = calc_verify_tls;
  } else {
    SSL_DEBUG_MSG(1, "should never happen");
    return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
  }
  hs->calc_finished = calc_finished_with;

  int ret;
  // When a session is resumed, session->master already holds the restored master secret, so no
  // premaster is used.
  if (hs->resume == 0) {
    if (hs->extended_ms) {
      SSL_DEBUG_MSG(3, "using extended master secret");
      unsigned char session_hash[36];
      size_t hash_len = 0;
      // The session hash is the transcript hash at this point (36 bytes before TLS 1.2, 32 with
      // SHA-256), so this must run before later messages reach the checksum.
      hs->calc_verify(ssl, session_hash, &hash_len);
      ret = hs->tls_prf(hs->premaster, hs->pmslen, "extended master secret", session_hash, hash_len, session->master,
                        48);
    } else {
      // randbytes holds 64 bytes of hello randoms, used in their stored order for the master
      // secret.
      ret = hs->tls_prf(hs->premaster, hs->pmslen, "master secret", hs->randbytes, 64, session->master, 48);
    }
    // The premaster is wiped whether or not the PRF succeeded.
    ssl_zeroize(hs->premaster, sizeof(hs->premaster));
    if (ret != 0) {
      SSL_DEBUG_RET(1, "prf", ret);
      return ret;
    }
  } else {
    SSL_DEBUG_MSG(3, "no premaster (session resumed)");
  }

  // SRTP keying material has to be exported here, because randbytes is wiped right after key
  // expansion.
  if (ssl->chosen_srtp_profile != 0) {
    ret = hs->tls_prf(session->master, 48, "EXTRACTOR-dtls_srtp", hs->randbytes, 64, ssl->srtp_keys,
                      MBEDTLS_SSL_SRTP_KEY_MATERIAL_LEN);
    if (ret != 0) return ret;
    ssl->srtp_keys_len = MBEDTLS_SSL_SRTP_KEY_MATERIAL_LEN;
  }

  // Key expansion needs the two 32-byte halves of randbytes in reverse order, so they are swapped
  // into a local buffer.
  unsigned char swapped[64];
  std::memcpy(swapped, hs->randbytes + 32, 32);
  std::memcpy(swapped + 32, hs->randbytes, 32);
  // 256 bytes covers any layout below: for example, AES-128-CBC with SHA-1 needs 20+20+16+16+16+16
  // = 104 bytes.
  unsigned char keyblk[256];
  ret = hs->tls_prf(session->master, 48, "key expansion", swapped, 64, keyblk, sizeof(keyblk));
  ssl_zeroize(hs->randbytes, sizeof(hs->randbytes));
  ssl_zeroize(swapped, sizeof(swapped));
  if (ret != 0) {
    SSL_DEBUG_RET(1, "prf", ret);
    return ret;
  }

  transform->keylen = cipher_info->key_bitlen / 8;
  transform->maclen = mbedtls_md_get_size(md_info);
  transform->ivlen = cipher_info->iv_size;
  transform->fixed_ivlen = 0;
  // minlen is the smallest record body the transform can accept; a stream cipher adds nothing
  // beyond the MAC.
  if (cipher_info->mode == MBEDTLS_MODE_STREAM) {
    transform->minlen = transform->maclen;
  } else {
    size_t block = cipher_info->block_size;
    // For AES-CBC with SHA-1 (block 16, MAC 20), encrypt-then-MAC gives 20+16 = 36, and otherwise
    // 20+16-4 = 32, the MAC rounded up to a whole number of blocks.
    transform->minlen = session->encrypt_then_mac ? transform->maclen + block
                                                  : transform->maclen + block - transform->maclen % block;
    // From TLS 1.1 on, each CBC record carries its own explicit IV, so an AES-CBC record needs 16
    // more bytes.
    if (ssl->minor_ver >= MBEDTLS_SSL_MINOR_VERSION_2) transform->minlen += transform->ivlen;
  }
  SSL_DEBUG_MSG(3, "keylen: %d, minlen: %d, ivlen: %d, maclen: %d", int(transform->keylen), int(transform->minlen),
                int(transform->ivlen), int(transform->maclen));

  // The key block is cut in fixed order: client MAC key, server MAC key, client key, server key,
  // client IV, server IV.
  const unsigned char *client_mac = keyblk;
  const unsigned char *server_mac = keyblk + transform->maclen;
  const unsigned char *client_key = server_mac + transform->maclen;
  const unsigned char *server_key = client_key + transform->keylen;
  const unsigned char *client_iv = server_key + transform->keylen;
  const unsigned char *server_iv = client_iv + transform->ivlen;
  // Each side encrypts with its own keys and decrypts with the peer's, so the client and server
  // halves are swapped depending on the endpoint.
  bool client = ssl->conf->endpoint == MBEDTLS_SSL_IS_CLIENT;
  const unsigned char *mac_enc = client ? client_mac : server_mac;
  const unsigned char *mac_dec = client ? server_mac : client_mac;
  const unsigned char *key_enc = client ? client_key : server_key;
  const unsigned char *key_dec = client ? server_key : client_key;
  std::memcpy(transform->iv_enc, client ? client_iv : server_iv, transform->ivlen);
  std::memcpy(transform->iv_dec, client ? server_iv : client_iv, transform->ivlen);

  // Each else-if stage runs only when every earlier stage succeeded; ret keeps the first failure
  // code, and the key block is still wiped below.
  if ((ret = mbedtls_md_setup(&transform->md_ctx_enc, md_info, 1)) != 0 ||
      (ret = mbedtls_md_setup(&transform->md_ctx_dec, md_info, 1)) != 0) {
    SSL_DEBUG_RET(1, "mbedtls_md_setup", ret);
  } else if ((ret = mbedtls_md_hmac_starts(&transform->md_ctx_enc, mac_enc, transform->maclen)) != 0 ||
             (ret = mbedtls_md_hmac_starts(&transform->md_ctx_dec, mac_dec, transform->maclen)) != 0) {
    SSL_DEBUG_RET(1, "mbedtls_md_hmac_starts", ret);
  } else if ((ret = mbedtls_cipher_setup(&transform->cipher_ctx_enc, cipher_info)) != 0 ||
             (ret = mbedtls_cipher_setup(&transform->cipher_ctx_dec, cipher_info)) != 0) {
    SSL_DEBUG_RET(1, "mbedtls_cipher_setup", ret);
  } else if ((ret = mbedtls_cipher_setkey(&transform->cipher_ctx_enc, key_enc, int(cipher_info->key_bitlen),
                                          MBEDTLS_ENCRYPT)) != 0 ||
             (ret = mbedtls_cipher_setkey(&transform->cipher_ctx_dec, key_dec, int(cipher_info->key_bitlen),
                                          MBEDTLS_DECRYPT)) != 0) {
    SSL_DEBUG_RET(1, "mbedtls_cipher_setkey", ret);
  } else if (cipher_info->mode == MBEDTLS_MODE_CBC &&
             ((ret = mbedtls_cipher_set_padding_mode(&transform->cipher_ctx_enc, MBEDTLS_PADDING_NONE)) != 0 ||
              (ret = mbedtls_cipher_set_padding_mode(&transform->cipher_ctx_dec, MBEDTLS_PADDING_NONE)) != 0)) {
    SSL_DEBUG_RET(1, "mbedtls_cipher_set_padding_mode", ret);
  }
  ssl_zeroize(keyblk, sizeof(keyblk));
  SSL_DEBUG_MSG(2, "<= derive keys");
  return ret;
}

// ---------------------------------------------------------------- key-exchange digests

int mbedtls_ssl_get_key_exchange_md_tls1(mbedtls_ssl_context *ssl, unsigned char *output, const unsigned char *data,
                                         size_t data_len) {
  // The output is 36 bytes: MD5(randbytes || data) followed by SHA-1(randbytes || data), a digest
  // over the hello randoms and the signed key exchange parameters.
  mbedtls_md5_context md5;
  mbedtls_sha1_context sha1;
  mbedtls_md5_init(&md5);
  mbedtls_sha1_init(&sha1);
  const unsigned char *randbytes = ssl->handshake->randbytes;
  int ret;
  const char *failed = nullptr;
  // The first failing step names itself in failed; the following steps are skipped and both
  // contexts are still freed.
  if ((ret = mbedtls_md5_starts_ret(&md5)) != 0)
    failed = "mbedtls_md5_starts_ret";
  else if ((ret = mbedtls_md5_update_ret(&md5, randbytes, 64)) != 0 ||
           (ret = mbedtls_md5_update_ret(&md5, data, data_len)) != 0)
    failed = "mbedtls_md5_update_ret";
  else if ((ret = mbedtls_md5_finish_ret(&md5, output)) != 0)
    failed = "mbedtls_md5_finish_ret";
  else if ((ret = mbedtls_sha1_starts_ret(&sha1)) != 0)
    failed = "mbedtls_sha1_starts_ret";
  else if ((ret = mbedtls_sha1_update_ret(&sha1, randbytes, 64)) != 0 ||
           (ret = mbedtls_sha1_update_ret(&sha1, data, data_len)) != 0)
    failed = "mbedtls_sha1_update_ret";
  else if ((ret = mbedtls_sha1_finish_ret(&sha1, output + 16)) != 0)
    failed = "mbedtls_sha1_finish_ret";
  mbedtls_md5_free(&md5);
  mbedtls_sha1_free(&sha1);
  if (failed != nullptr) {
    SSL_DEBUG_RET(1, failed, ret);
    // Any failure here sends an internal_error alert before returning its code.
    ssl_send_fatal_alert(ssl, MBEDTLS_SSL_ALERT_MSG_INTERNAL_ERROR);
  }
  return ret;
}

// Hashes randbytes followed by data with the algorithm given, for TLS 1.2 key exchange signatures.
int mbedtls_ssl_get_key_exchange_md_tls1_2(mbedtls_ssl_context *ssl, unsigned char *hash, size_t *hashlen,
                                           const unsigned char *data, size_t data_len, mbedtls_md_type_t md_alg) {
  const mbedtls_md_info_t *info = mbedtls_md_info_from_type(md_alg);
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  int ret;
  const char *failed = nullptr;
  if ((ret = mbedtls_md_setup(&md, info, 0)) != 0)
    failed = "mbedtls_md_setup";
  else if ((ret = mbedtls_md_starts(&md)) != 0)
    failed = "mbedtls_md_starts";
  else if ((ret = mbedtls_md_update(&md, ssl->handshake->randbytes, 64)) != 0 ||
           (ret = mbedtls_md_update(&md, data, data_len)) != 0)
    failed = "mbedtls_md_update";
  else if ((ret = mbedtls_md_finish(&md, hash)) != 0)
    failed = "mbedtls_md_finish";
  mbedtls_md_free(&md);
  if (failed != nullptr) {
    SSL_DEBUG_RET(1, failed, ret);
    ssl_send_fatal_alert(ssl, MBEDTLS_SSL_ALERT_MSG_INTERNAL_ERROR);
    return ret;
  }
  *hashlen = mbedtls_md_get_size(info);
  return 0;
}

// ---------------------------------------------------------------- code mappings

unsigned char mbedtls_ssl_sig_from_pk(const mbedtls_pk_context *pk) {
  // RSA is tested before ECDSA; a key that supports neither is reported as anonymous.
  if (mbedtls_pk_can_do(pk, MBEDTLS_PK_RSA)) return MBEDTLS_SSL_SIG_RSA;
  if (mbedtls_pk_can_do(pk, MBEDTLS_PK_ECDSA)) return MBEDTLS_SSL_SIG_ECDSA;
  return MBEDTLS_SSL_SIG_ANON;
}

mbedtls_pk_type_t mbedtls_ssl_pk_alg_from_sig(unsigned char sig) {
  switch (sig) {
    case MBEDTLS_SSL_SIG_RSA:
      return MBEDTLS_PK_RSA;
    case MBEDTLS_SSL_SIG_ECDSA:
      return MBEDTLS_PK_ECDSA;
    default:
      return MBEDTLS_PK_NONE;
  }
}

namespace {
struct HashCode {
  unsigned char tls;
  mbedtls_md_type_t md;
};
// Pairs each TLS hash code with its library digest type; both lookups below scan this table, and a
// value missing from it maps to the matching NONE.
const HashCode kHashCodes[] = {{MBEDTLS_SSL_HASH_MD5, MBEDTLS_MD_MD5},
                               {MBEDTLS_SSL_HASH_SHA1, MBEDTLS_MD_SHA1},
                               {MBEDTLS_SSL_HASH_SHA224, MBEDTLS_MD_SHA224},
                               {MBEDTLS_SSL_HASH_SHA256, MBEDTLS_MD_SHA256}};
}  // namespace

mbedtls_md_type_t mbedtls_ssl_md_alg_from_hash(unsigned char hash) {
  for (const auto &code : kHashCodes)
    if (code.tls == hash) return code.md;
  return MBEDTLS_MD_NONE;
}

unsigned char mbedtls_ssl_hash_from_md_alg(int md) {
  for (const auto &code : kHashCodes)
    if (code.md == md) return code.tls;
  return MBEDTLS_SSL_HASH_NONE;
}

int mbedtls_ssl_check_curve(const mbedtls_ssl_context *ssl, mbedtls_ecp_group_id grp_id) {
  // Returns 0 only when grp_id appears in the configured list, which ends at MBEDTLS_ECP_DP_NONE;
  // with no list, every curve is refused.
  if (ssl->conf->curve_list == nullptr) return -1;
  for (const mbedtls_ecp_group_id *gid = ssl->conf->curve_list; *gid != MBEDTLS_ECP_DP_NONE; ++gid)
    if (*gid == grp_id) return 0;
  return -1;
}

int mbedtls_ssl_check_sig_hash(const mbedtls_ssl_context *ssl, mbedtls_md_type_t md) {
  // Same rule for signature hashes: 0 if md is in the list ended by MBEDTLS_MD_NONE, -1 when it is
  // absent or no list is configured.
  if (ssl->conf->sig_hashes == nullptr) return -1;
  for (const int *cur = ssl->conf->sig_hashes; *cur != MBEDTLS_MD_NONE; ++cur)
    if (*cur == static_cast<int>(md)) return 0;
  return -1;
}

int mbedtls_ssl_check_cert_usage(const mbedtls_x509_crt *cert, const mbedtls_ssl_ciphersuite_t *suite,
                                 int cert_endpoint, uint32_t *flags) {
  int ret = 0;
  unsigned int usage = 0;
  // A server certificate for a static ECDH suite must allow key agreement, since its key is used
  // for the key exchange itself; every other certificate must allow digital signatures.
  if (cert_endpoint == MBEDTLS_SSL_IS_SERVER) {
    usage = ssl_ciphersuite_is_static_ecdh(suite) ? MBEDTLS_X509_KU_KEY_AGREEMENT : MBEDTLS_X509_KU_DIGITAL_SIGNATURE;
  } else {
    usage = MBEDTLS_X509_KU_DIGITAL_SIGNATURE;
  }
  // Both checks run even when the first fails, so a certificate bad in both ways gets both flags
  // in *flags.
  if (mbedtls_x509_crt_check_key_usage(cert, usage) != 0) {
    *flags |= MBEDTLS_X509_BADCERT_KEY_USAGE;
    ret = -1;
  }
  // The extended key usage must name server authentication for a server's certificate and client
  // authentication for a client's.
  const char *oid = cert_endpoint == MBEDTLS_SSL_IS_SERVER ? MBEDTLS_OID_SERVER_AUTH : MBEDTLS_OID_CLIENT_AUTH;
  size_t oid_len = cert_endpoint == MBEDTLS_SSL_IS_SERVER ? MBEDTLS_OID_SIZE(MBEDTLS_OID_SERVER_AUTH)
                                                          : MBEDTLS_OID_SIZE(MBEDTLS_OID_CLIENT_AUTH);
  if (mbedtls_x509_crt_check_extended_key_usage(cert, oid, oid_len) != 0) {
    *flags |= MBEDTLS_X509_BADCERT_EXT_KEY_USAGE;
    ret = -1;
  }
  return ret;
}

static mbedtls_ssl_key_cert *own_key_cert(const mbedtls_ssl_context *ssl) {
  // A key pair set on the handshake record takes precedence over the configured one for this
  // handshake only.
  if (ssl->handshake != nullptr && ssl->handshake->key_cert != nullptr) return ssl->handshake->key_cert;
  return ssl->conf->key_cert;
}

mbedtls_pk_context *ssl_own_key(const mbedtls_ssl_context *ssl) {
  mbedtls_ssl_key_cert *key_cert = own_key_cert(ssl);
  return key_cert == nullptr ? nullptr : key_cert->key;
}

mbedtls_x509_crt *ssl_own_cert(const mbedtls_ssl_context *ssl) {
  mbedtls_ssl_key_cert *key_cert = own_key_cert(ssl);
  return key_cert == nullptr ? nullptr : key_cert->cert;
}

// ---------------------------------------------------------------- Certificate

int mbedtls_ssl_write_certificate(mbedtls_ssl_context *ssl) {
  SSL_DEBUG_MSG(2, "=> write certificate");
  // A client only sends a Certificate when the server asked for one; otherwise the step is
  // skipped.
  if (ssl->conf->endpoint == MBEDTLS_SSL_IS_CLIENT && ssl->client_auth == 0) {
    SSL_DEBUG_MSG(2, "<= skip write certificate");
    ssl->state++;
    return 0;
  }
  // A server must have a certificate to send; a client that was asked but has none sends an empty
  // list, because the loop below then does not run and the list length is 0.
  if (ssl->conf->endpoint == MBEDTLS_SSL_IS_SERVER && ssl_own_cert(ssl) == nullptr) {
    SSL_DEBUG_MSG(1, "got no certificate to send");
    return MBEDTLS_ERR_SSL_CERTIFICATE_REQUIRED;
  }
  // Bytes 0-3 stay free for the handshake header and bytes 4-6 for the total list length, so
  // entries start at offset 7.
  size_t i = 7;
  for (const mbedtls_x509_crt *crt = ssl_own_cert(ssl); crt != nullptr; crt = crt->next) {
    size_t n = crt->raw.len;
    // Checks that the 3-byte length and the DER fit in the output buffer: with certificates of
    // 1000 and 800 bytes, i runs 7 -> 1010 -> 1813.
    if (n > ssl->out_content_len - 3 - i) {
      SSL_DEBUG_MSG(1, "certificate too large, %d > %d", int(i + 3 + n), int(ssl->out_content_len));
      return MBEDTLS_ERR_SSL_CERTIFICATE_TOO_LARGE;
    }
    ssl_put_u24(ssl->out_msg + i, n);
    i += 3;
    std::memcpy(ssl->out_msg + i, crt->raw.p, n);
    i += n;
  }
  // The list length leaves out the 7 leading bytes, giving 1806 in the example above.
  ssl_put_u24(ssl->out_msg + 4, i - 7);
  ssl->state++;
  int ret = ssl_write_handshake_message(ssl, MBEDTLS_SSL_HS_CERTIFICATE, i);
  SSL_DEBUG_MSG(2, "<= write certificate");
  return ret;
}

namespace {

int certificate_authmode(const mbedtls_ssl_context *ssl) {
  // A mode chosen on the handshake record, recorded as sni_authmode, overrides the configured
  // authmode unless it is still VERIFY_UNSET.
  int authmode = ssl->handshake->sni_authmode != MBEDTLS_SSL_VERIFY_UNSET ? ssl->handshake->sni_authmode
                                                                          : ssl->conf->authmode;
  // When an SRTP profile was negotiated, VERIFY_NONE is raised to OPTIONAL, so the peer's
  // certificate is still verified and its flags recorded.
  if (ssl->chosen_srtp_profile != 0 && authmode == MBEDTLS_SSL_VERIFY_NONE) authmode = MBEDTLS_SSL_VERIFY_OPTIONAL;
  return authmode;
}

int bad_certificate_message(mbedtls_ssl_context *ssl) {
  SSL_DEBUG_MSG(1, "bad certificate message");
  ssl_send_fatal_alert(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
  return MBEDTLS_ERR_SSL_BAD_HS_CERTIFICATE;
}

// Parses the chain of a Certificate message into the negotiated session.
int parse_certificate_chain(mbedtls_ssl_context *ssl) {
  size_t hs_hdr = ssl_hs_hdr_len(ssl);
  if (ssl->in_msgtype != MBEDTLS_SSL_MSG_HANDSHAKE) {
    SSL_DEBUG_MSG(1, "bad certificate message");
    ssl_send_fatal_alert(ssl, MBEDTLS_SSL_ALERT_MSG_UNEXPECTED_MESSAGE);
    return MBEDTLS_ERR_SSL_UNEXPECTED_MESSAGE;
  }
  // Needs at least the handshake header, the 3-byte list length and one 3-byte entry length.
  if (ssl->in_msg[0] != MBEDTLS_SSL_HS_CERTIFICATE || ssl->in_hslen < hs_hdr + 3 + 3) return bad_certificate_message(ssl);
  size_t i = hs_hdr;
  // The first byte of each 3-byte length must be 0 and the rest is read as 16 bits, so lengths of
  // 65536 or more are refused.
  size_t n = ssl_get_u16(ssl->in_msg + i + 1);
  // The list must fill the message exactly: with a 4-byte header and one 900-byte certificate,
  // in_hslen must be 910 and the list length 903.
  if (ssl->in_msg[i] != 0 || ssl->in_hslen != n + 3 + hs_hdr) return bad_certificate_message(ssl);

  mbedtls_ssl_session *session = ssl->session_negotiate;
  // Any peer certificate from an earlier parse is released before a new chain is built.
  ssl_release_crt(&session->peer_cert);
  session->peer_cert = static_cast<mbedtls_x509_crt *>(ssl_calloc(1, sizeof(mbedtls_x509_crt)));
  if (session->peer_cert == nullptr) {
    SSL_DEBUG_MSG(1, "alloc(%d bytes) failed", int(sizeof(mbedtls_x509_crt)));
    ssl_send_fatal_alert(ssl, MBEDTLS_SSL_ALERT_MSG_INTERNAL_ERROR);
    return MBEDTLS_ERR_SSL_ALLOC_FAILED;
  }
  mbedtls_x509_crt_init(session->peer_cert);

  i += 3;
  while (i < ssl->in_hslen) {
    if (i + 3 > ssl->in_hslen || ssl->in_msg[i] != 0) return bad_certificate_message(ssl);
    n = ssl_get_u16(ssl->in_msg + i + 1);
    i += 3;
    // Entries shorter than 128 bytes, or running past the message end, are rejected as malformed.
    if (n < 128 || i + n > ssl->in_hslen) return bad_certificate_message(ssl);
    // Each DER certificate is appended to session->peer_cert, in the order the peer sent them.
    int ret = mbedtls_x509_crt_parse_der(session->peer_cert, ssl->in_msg + i, n);
    switch (ret) {
      case 0:
      case MBEDTLS_ERR_X509_UNKNOWN_SIG_ALG + MBEDTLS_ERR_OID_NOT_FOUND:
        break;  // an unsupported signature algorithm is accepted silently
      case MBEDTLS_ERR_X509_ALLOC_FAILED:
        ssl_send_fatal_alert(ssl, MBEDTLS_SSL_ALERT_MSG_INTERNAL_ERROR);
        SSL_DEBUG_RET(1, " mbedtls_x509_crt_parse_der", ret);
        return ret;
      case MBEDTLS_ERR_X509_UNKNOWN_VERSION:
        ssl_send_fatal_alert(ssl, MBEDTLS_SSL_ALERT_MSG_UNSUPPORTED_CERT);
        SSL_DEBUG_RET(1, " mbedtls_x509_crt_parse_der", ret);
        return ret;
      default:
        ssl_send_fatal_alert(ssl, MBEDTLS_SSL_ALERT_MSG_BAD_CERT);
        SSL_DEBUG_RET(1, " mbedtls_x509_crt_parse_der", ret);
        return ret;
    }
    i += n;
  }
  return 0;
}

// The flags are tested in a fixed priority order and the first match picks the alert: EXPIRED
// together with NOT_TRUSTED gives certificate_expired.
unsigned char alert_for_verify_flags(uint32_t flags) {
  if (flags & MBEDTLS_X509_BADCERT_OTHER) return MBEDTLS_SSL_ALERT_MSG_ACCESS_DENIED;
  if (flags & MBEDTLS_X509_BADCERT_CN_MISMATCH) return MBEDTLS_SSL_ALERT_MSG_BAD_CERT;
  if (flags & (MBEDTLS_X509_BADCERT_KEY_USAGE | MBEDTLS_X509_BADCERT_EXT_KEY_USAGE | MBEDTLS_X509_BADCERT_NS_CERT_TYPE |
               MBEDTLS_X509_BADCERT_BAD_PK | MBEDTLS_X509_BADCERT_BAD_KEY))
    return MBEDTLS_SSL_ALERT_MSG_UNSUPPORTED_CERT;
  if (flags & MBEDTLS_X509_BADCERT_EXPIRED) return MBEDTLS_SSL_ALERT_MSG_CERT_EXPIRED;
  if (flags & MBEDTLS_X509_BADCERT_REVOKED) return MBEDTLS_SSL_ALERT_MSG_CERT_REVOKED;
  if (flags & MBEDTLS_X509_BADCERT_NOT_TRUSTED) return MBEDTLS_SSL_ALERT_MSG_UNKNOWN_CA;
  return MBEDTLS_SSL_ALERT_MSG_CERT_UNKNOWN;
}

// Verifies the peer chain and the secondary checks on its key.
int verify_peer_chain(mbedtls_ssl_context *ssl, int authmode) {
  mbedtls_ssl_session *session = ssl->session_negotiate;
  // If a CA chain was set on the handshake record, both it and the CRL from the handshake record
  // are used; otherwise both come from the configuration.
  mbedtls_x509_crt *ca_chain = ssl->handshake->sni_ca_chain != nullptr ? ssl->handshake->sni_ca_chain
                                                                       : ssl->conf->ca_chain;
  mbedtls_x509_crl *ca_crl = ssl->handshake->sni_ca_chain != nullptr ? ssl->handshake->sni_ca_crl : ssl->conf->ca_crl;
  int ret = mbedtls_x509_crt_verify_with_profile(session->peer_cert, ca_chain, ca_crl, ssl->conf->cert_profile,
                                                 ssl->hostname, &session->verify_result, ssl->conf->f_vrfy,
                                                 ssl->conf->p_vrfy);
  // A failed verification is not returned at once: the key checks below still run so that
  // verify_result collects all their flags.
  if (ret != 0) SSL_DEBUG_RET(1, "x509_verify_cert", ret);

  const mbedtls_pk_context *pk = &session->peer_cert->pk;
  // An EC key on a curve not in the configured list is flagged as a bad key.
  if (mbedtls_pk_can_do(pk, MBEDTLS_PK_ECKEY) && mbedtls_ssl_check_curve(ssl, mbedtls_pk_ec(*pk)->grp.id) != 0) {
    session->verify_result |= MBEDTLS_X509_BADCERT_BAD_KEY;
    SSL_DEBUG_MSG(1, "bad certificate (EC key curve)");
    // The checks here replace ret only if verification itself passed, so an earlier X.509 error
    // code wins.
    if (ret == 0) ret = MBEDTLS_ERR_SSL_BAD_HS_CERTIFICATE;
  }
  int peer_end = ssl->conf->endpoint == MBEDTLS_SSL_IS_CLIENT ? MBEDTLS_SSL_IS_SERVER : MBEDTLS_SSL_IS_CLIENT;
  if (mbedtls_ssl_check_cert_usage(session->peer_cert, ssl_negotiated_suite(ssl), peer_end, &session->verify_result) !=
      0) {
    SSL_DEBUG_MSG(1, "bad certificate (usage extensions)");
    if (ret == 0) ret = MBEDTLS_ERR_SSL_BAD_HS_CERTIFICATE;
  }
  // In OPTIONAL mode, verification and key failures are forgiven, but their flags stay in
  // verify_result for the application to inspect.
  if (authmode == MBEDTLS_SSL_VERIFY_OPTIONAL &&
      (ret == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED || ret == MBEDTLS_ERR_SSL_BAD_HS_CERTIFICATE))
    ret = 0;
  // REQUIRED mode with no CA chain is an error even if everything above passed, and this code
  // overrides any earlier one.
  if (ca_chain == nullptr && authmode == MBEDTLS_SSL_VERIFY_REQUIRED) {
    SSL_DEBUG_MSG(1, "got no CA chain");
    ret = MBEDTLS_ERR_SSL_CA_CHAIN_REQUIRED;
  }
  // The alert sent is derived from the accumulated flags, not from ret.
  if (ret != 0) ssl_send_fatal_alert(ssl, alert_for_verify_flags(session->verify_result));
  if (session->verify_result != 0)
    SSL_DEBUG_MSG(3, "! Certificate verification flags %x", unsigned(session->verify_result));
  else
    SSL_DEBUG_MSG(3, "Certificate verification flags clear");
  return ret;
}

}  // namespace

int mbedtls_ssl_parse_certificate(mbedtls_ssl_context *ssl) {
  SSL_DEBUG_MSG(2, "=> parse certificate");
  int authmode = certificate_authmode(ssl);
  // A server that does not verify clients skips reading a Certificate and marks the session as
  // unverified.
  if (ssl->conf->endpoint == MBEDTLS_SSL_IS_SERVER && authmode == MBEDTLS_SSL_VERIFY_NONE) {
    ssl->session_negotiate->verify_result = MBEDTLS_X509_BADCERT_SKIP_VERIFY;
    SSL_DEBUG_MSG(2, "<= skip parse certificate");
    ssl->state++;
    return 0;
  }
  int ret = ssl_read_message(ssl);
  if (ret != 0) return ret;
  // The state advances once a message has been read, so on a later error the handshake does not
  // re-enter this step.
  ssl->state++;
  size_t hs_hdr = ssl_hs_hdr_len(ssl);
  // Matches a client Certificate whose list length is 0, meaning the client sent no certificate.
  if (ssl->conf->endpoint == MBEDTLS_SSL_IS_SERVER && ssl->in_msgtype == MBEDTLS_SSL_MSG_HANDSHAKE &&
      ssl->in_msg[0] == MBEDTLS_SSL_HS_CERTIFICATE && ssl->in_hslen == 3 + hs_hdr &&
      std::memcmp(ssl->in_msg + hs_hdr, "\0\0\0", 3) == 0) {
    SSL_DEBUG_MSG(1, "TLSv1 client has no certificate");
    ssl->session_negotiate->verify_result = MBEDTLS_X509_BADCERT_MISSING;
    // OPTIONAL mode accepts a client without a certificate, with the MISSING flag left in
    // verify_result.
    return authmode == MBEDTLS_SSL_VERIFY_OPTIONAL ? 0 : MBEDTLS_ERR_SSL_NO_CLIENT_CERTIFICATE;
  }
  ret = parse_certificate_chain(ssl);
  // With VERIFY_NONE, which can reach here only on a client, the chain is parsed and stored but
  // not verified.
  if (ret == 0 && authmode != MBEDTLS_SSL_VERIFY_NONE) ret = verify_peer_chain(ssl, authmode);
  SSL_DEBUG_MSG(2, "<= parse certificate");
  return ret;
}

// ---------------------------------------------------------------- ChangeCipherSpec and Finished

int mbedtls_ssl_write_change_cipher_spec(mbedtls_ssl_context *ssl) {
  SSL_DEBUG_MSG(2, "=> write change cipher spec");
  // A ChangeCipherSpec body is the single byte 1.
  ssl->out_msg[0] = 1;
  ssl->state++;
  int ret = ssl_write_message(ssl, MBEDTLS_SSL_MSG_CHANGE_CIPHER_SPEC, 1);
  SSL_DEBUG_MSG(2, "<= write change cipher spec");
  return ret;
}

int mbedtls_ssl_parse_change_cipher_spec(mbedtls_ssl_context *ssl) {
  SSL_DEBUG_MSG(2, "=> parse change cipher spec");
  int ret = ssl_read_message(ssl);
  if (ret != 0) return ret;
  if (ssl->in_msgtype != MBEDTLS_SSL_MSG_CHANGE_CIPHER_SPEC) {
    SSL_DEBUG_MSG(1, "bad change cipher spec message");
    ssl_send_fatal_alert(ssl, MBEDTLS_SSL_ALERT_MSG_UNEXPECTED_MESSAGE);
    return MBEDTLS_ERR_SSL_UNEXPECTED_MESSAGE;
  }
  // Anything other than a one-byte body holding 1 is rejected.
  if (ssl->in_msglen != 1 || ssl->in_msg[0] != 1) {
    SSL_DEBUG_MSG(1, "bad change cipher spec message");
    ssl_send_fatal_alert(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
    return MBEDTLS_ERR_SSL_BAD_HS_CHANGE_CIPHER_SPEC;
  }
  SSL_DEBUG_MSG(3, "switching to new transform spec for inbound data");
  // From here on, incoming records are read with the negotiated transform and session.
  ssl->transform_in = ssl->transform_negotiate;
  ssl->session_in = ssl->session_negotiate;
  if (ssl->conf->transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM) {
    // A new epoch begins for DTLS, and wrapping back to 0 is refused; TLS instead restarts its
    // implicit sequence number at 0.
    if (++ssl->in_epoch == 0) {
      SSL_DEBUG_MSG(1, "DTLS epoch would wrap");
      return MBEDTLS_ERR_SSL_COUNTER_WRAPPING;
    }
  } else {
    std::memset(ssl->in_ctr, 0, MBEDTLS_SSL_COUNTER_LEN);
  }
  // Input pointers are recomputed because the new transform can change where record content
  // starts.
  ssl_update_in_pointers(ssl);
  ssl->state++;
  SSL_DEBUG_MSG(2, "<= parse change cipher spec");
  return 0;
}

int mbedtls_ssl_write_finished(mbedtls_ssl_context *ssl) {
  SSL_DEBUG_MSG(2, "=> write finished");
  // Output pointers are set for the new transform before the verify data is written, since the
  // Finished is sent under it.
  ssl_update_out_pointers(ssl, ssl->transform_negotiate);
  ssl->handshake->calc_finished(ssl, ssl->out_msg + 4, ssl->conf->endpoint);
  // On resumption the server writes its Finished first, so the server then waits for the client's
  // ChangeCipherSpec, while the client's Finished ends the handshake.
  if (ssl->handshake->resume != 0)
    ssl->state = ssl->conf->endpoint == MBEDTLS_SSL_IS_CLIENT ? MBEDTLS_SSL_HANDSHAKE_WRAPUP
                                                              : MBEDTLS_SSL_CLIENT_CHANGE_CIPHER_SPEC;
  else
    ssl->state++;
  SSL_DEBUG_MSG(3, "switching to new transform spec for outbound data");
  if (ssl->conf->transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM) {
    // Epoch in the first two counter bytes, sequence number in the other six.
    ssl->handshake->alt_transform_out = ssl->transform_out;
    // The previous transform and counter are kept in the handshake record before the switch.
    std::memcpy(ssl->handshake->alt_out_ctr, ssl->out_ctr, 8);
    std::memset(ssl->out_ctr + 2, 0, 6);
    // The 16-bit epoch in the first two counter bytes is incremented with carry, for example
    // 0x00FF becomes 0x0100; wrapping from 0xFFFF to 0 is refused.
    if (++ssl->out_ctr[1] == 0 && ++ssl->out_ctr[0] == 0) {
      SSL_DEBUG_MSG(1, "DTLS epoch would wrap");
      return MBEDTLS_ERR_SSL_COUNTER_WRAPPING;
    }
  } else {
    std::memset(ssl->out_ctr, 0, MBEDTLS_SSL_COUNTER_LEN);
  }
  // The switch happens after the verify data is computed and before the message is written, so the
  // Finished itself travels under the new keys.
  ssl->transform_out = ssl->transform_negotiate;
  ssl->session_out = ssl->session_negotiate;
  if (ssl->conf->transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM) ssl_send_flight_completed(ssl);
  // 16 bytes: the 4-byte handshake header followed by the 12 bytes of verify data.
  int ret = ssl_write_handshake_message(ssl, MBEDTLS_SSL_HS_FINISHED, 4 + 12);
  SSL_DEBUG_MSG(2, "<= write finished");
  return ret;
}

int mbedtls_ssl_parse_finished(mbedtls_ssl_context *ssl) {
  SSL_DEBUG_MSG(2, "=> parse finished");
  unsigned char expected[12];
  int peer_end = ssl->conf->endpoint == MBEDTLS_SSL_IS_CLIENT ? MBEDTLS_SSL_IS_SERVER : MBEDTLS_SSL_IS_CLIENT;
  // The expected value is computed before the read, so it covers the transcript as it stands
  // before the peer's Finished.
  ssl->handshake->calc_finished(ssl, expected, peer_end);
  int ret = ssl_read_message(ssl);
  if (ret != 0) return ret;
  if (ssl->in_msgtype != MBEDTLS_SSL_MSG_HANDSHAKE) {
    SSL_DEBUG_MSG(1, "bad finished message");
    ssl_send_fatal_alert(ssl, MBEDTLS_SSL_ALERT_MSG_UNEXPECTED_MESSAGE);
    return MBEDTLS_ERR_SSL_UNEXPECTED_MESSAGE;
  }
  size_t hs_hdr = ssl_hs_hdr_len(ssl);
  // Type, exact length and all 12 bytes of verify data must match, and each mismatch gets the same
  // alert.
  if (ssl->in_msg[0] != MBEDTLS_SSL_HS_FINISHED || ssl->in_hslen != hs_hdr + 12 ||
      ssl_safer_memcmp(ssl->in_msg + hs_hdr, expected, 12) != 0) {
    SSL_DEBUG_MSG(1, "bad finished message");
    ssl_send_fatal_alert(ssl, MBEDTLS_SSL_ALERT_MSG_DECODE_ERROR);
    return MBEDTLS_ERR_SSL_BAD_HS_FINISHED;
  }
  // On resumption the client still owes its own ChangeCipherSpec and Finished after the server's,
  // while a server reading the client's Finished is done.
  if (ssl->handshake->resume != 0)
    ssl->state = ssl->conf->endpoint == MBEDTLS_SSL_IS_CLIENT ? MBEDTLS_SSL_CLIENT_CHANGE_CIPHER_SPEC
                                                              : MBEDTLS_SSL_HANDSHAKE_WRAPUP;
  else
    ssl->state++;
  if (ssl->conf->transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM) ssl_recv_flight_completed(ssl);
  SSL_DEBUG_MSG(2, "<= parse finished");
  return 0;
}

// The active transform is released and replaced by the negotiated one; transform_negotiate is set
// to null first so that mbedtls_ssl_handshake_free does not release it.
void ssl_release_held_handshake(mbedtls_ssl_context *ssl) {
  ssl_release_transform(&ssl->transform);
  ssl->transform = ssl->transform_negotiate;
  ssl->transform_negotiate = nullptr;
  mbedtls_ssl_handshake_free(ssl);
}

int ssl_hello_request_step(mbedtls_ssl_context *ssl) {
  // Moves straight to the ClientHello step; no message is read or written here.
  ssl->state = MBEDTLS_SSL_CLIENT_HELLO;
  return 0;
}

int ssl_flush_buffers_step(mbedtls_ssl_context *ssl) {
  SSL_DEBUG_MSG(2, "handshake: done");
  ssl->state = MBEDTLS_SSL_HANDSHAKE_WRAPUP;
  return 0;
}

int ssl_wrapup_step(mbedtls_ssl_context *ssl) {
  mbedtls_ssl_handshake_wrapup(ssl);
  return 0;
}

int ssl_run_handshake_step(mbedtls_ssl_context *ssl, ssl_step_fn *const *steps, size_t count) {
  // Pending output is flushed before any step runs, and its error, including a would-block, is
  // returned to the caller.
  int ret = mbedtls_ssl_flush_output(ssl);
  if (ret != 0) return ret;
  // In DTLS, a flight marked for resending is sent again before the next step.
  if (ssl->conf->transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM &&
      ssl->handshake->retransmit_state == MBEDTLS_SSL_RETRANS_SENDING) {
    ret = mbedtls_ssl_resend(ssl);
    if (ret != 0) return ret;
  }
  // After a HelloVerifyRequest the server reports that state to the caller instead of running a
  // step.
  if (ssl->state == MBEDTLS_SSL_SERVER_HELLO_VERIFY_REQUEST_SENT) return MBEDTLS_ERR_SSL_HELLO_VERIFY_REQUIRED;
  // ssl->state indexes the steps table directly, so a state outside 0..count-1 is refused.
  if (ssl->state < 0 || static_cast<size_t>(ssl->state) >= count) {
    SSL_DEBUG_MSG(1, "invalid state %d", ssl->state);
    return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  }
  return steps[ssl->state](ssl);
}

void mbedtls_ssl_handshake_wrapup(mbedtls_ssl_context *ssl) {
  SSL_DEBUG_MSG(2, "=> handshake wrapup");
  if (ssl->session != nullptr) {
    // On renegotiation, the encrypt-then-MAC setting of the old session is copied to the new one
    // before the old session is released.
    ssl->session_negotiate->encrypt_then_mac = ssl->session->encrypt_then_mac;
    ssl_release_session(&ssl->session);
  }
  ssl->session = ssl->session_negotiate;
  ssl->session_negotiate = nullptr;
  // Only a full handshake that produced a session ID is stored; a resumed session was already in
  // the cache, and a failed store is only logged.
  if (ssl->conf->f_set_cache != nullptr && ssl->session->id_len != 0 && ssl->handshake->resume == 0) {
    if (ssl->conf->f_set_cache(ssl->conf->p_cache, ssl->session) != 0) SSL_DEBUG_MSG(1, "cache did not store session");
  }
  if (ssl->conf->transport == MBEDTLS_SSL_TRANSPORT_DATAGRAM && ssl->handshake->flight != nullptr) {
    // Our flight was the last one: keep it until the peer shows it arrived.
    ssl_set_timer(ssl, 0);
    SSL_DEBUG_MSG(3, "skip freeing handshake and transform");
  } else {
    ssl_release_held_handshake(ssl);
  }
  // Runs in both branches, so the state moves on even when the DTLS handshake record is kept.
  ssl->state++;
  SSL_DEBUG_MSG(2, "<= handshake wrapup");
}
