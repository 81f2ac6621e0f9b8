// The record layer after a handshake: records from an independent server-side
// encoder, well-formed and malformed, read by our client over an in-memory pipe.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mbedtls/cipher.h"
#include "mbedtls/md.h"
#include "tests/ssl/ssl_fixture.h"
#include "zubo_middleware/tls/mbedtls/ssl_core.h"

using namespace ssltest;

namespace {

// Master secret shared by the client state and PeerEncoder. Both expand it with the same randoms,
// so their keys match.
const unsigned char kMaster[48] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc,
                                   0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c,
                                   0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc,
                                   0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x3b, 0x3c};

// Deviations a malformed record carries.
struct Tweak {
  // Flips one bit of the MAC after it has been computed.
  bool bad_mac = false;
  int pad_fill = -1;   // value of the padding bytes before the last one (-1: correct)
  int pad_last = -1;   // value of the last padding byte (-1: correct)
  size_t drop_tail = 0;  // ciphertext bytes cut from the end
  // Content type written in the header and covered by the MAC; -1 keeps the caller's type.
  int type = -1;
  // major and minor change only the header bytes; the MAC still covers the real version.
  int major = -1;
  int minor = -1;
  long length = -1;    // raw length field
};

// Server side of the connection, written independently of the layer: it
// derives the server write keys and seals records itself.
class PeerEncoder {
 public:
  // randoms holds the client random followed by the server random. Key expansion takes them in the
  // opposite order, so the halves are swapped first.
  PeerEncoder(int minor, bool etm, const unsigned char randoms[64]) : minor_(minor), etm_(etm) {
    unsigned char swapped[64];
    std::memcpy(swapped, randoms + 32, 32);
    std::memcpy(swapped + 32, randoms, 32);
    unsigned char block[256];
    if (minor == MBEDTLS_SSL_MINOR_VERSION_3)
      ssl_tls12_prf_sha256(kMaster, 48, "key expansion", swapped, 64, block, sizeof(block));
    else
      ssl_tls1_prf(kMaster, 48, "key expansion", swapped, 64, block, sizeof(block));
    // TLS 1.2 uses SHA-256 MACs of 32 bytes, while TLS 1.0 and 1.1 use SHA-1 MACs of 20 bytes.
    maclen_ = minor == MBEDTLS_SSL_MINOR_VERSION_3 ? 32 : 20;
    // The key block runs client MAC key, server MAC key, client key, server key, client IV, server
    // IV, and this side takes the server parts. With maclen_ 20, the server key starts at byte 56
    // and the IV at byte 88.
    mac_key_.assign(block + maclen_, block + 2 * maclen_);
    const unsigned char *server_key = block + 2 * maclen_ + 16;
    std::memcpy(iv_, block + 2 * maclen_ + 32 + 16, 16);
    mbedtls_cipher_init(&aes_);
    mbedtls_cipher_setup(&aes_, mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_128_CBC));
    mbedtls_cipher_setkey(&aes_, server_key, 128, MBEDTLS_ENCRYPT);
    // seal builds the padding itself, so the cipher must not add any.
    mbedtls_cipher_set_padding_mode(&aes_, MBEDTLS_PADDING_NONE);
  }
  ~PeerEncoder() { mbedtls_cipher_free(&aes_); }

  // Without encrypt-then-MAC, the MAC is appended to the plaintext before padding. With it, the
  // MAC is computed afterwards over the IV and ciphertext.
  std::string seal(unsigned char type, const std::string &plain, const Tweak &t = Tweak()) {
    int record_type = t.type >= 0 ? t.type : type;
    std::string body = plain;
    if (!etm_) body += mac(record_type, body, t.bad_mac);
    // p padding bytes plus the length byte make the body a multiple of 16. For example, 100 bytes
    // plus a 32-byte MAC is 132; 133 % 16 = 5, so p = 11 and the body is 144 bytes.
    size_t p = (16 - (body.size() + 1) % 16) % 16;
    for (size_t i = 0; i < p; ++i) body += static_cast<char>(t.pad_fill >= 0 ? t.pad_fill : p);
    body += static_cast<char>(t.pad_last >= 0 ? t.pad_last : p);

    std::string content;
    unsigned char iv[16];
    // TLS 1.1 and later send an explicit IV in front of each record. Here it is derived from seq_,
    // so it differs per record.
    if (minor_ >= MBEDTLS_SSL_MINOR_VERSION_2) {
      for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(seq_ * 31 + i);
      content.assign(reinterpret_cast<char *>(iv), 16);
    } else {
      // TLS 1.0 chains IVs: the first record uses the key-block IV, each later one the last
      // ciphertext block of the record before.
      std::memcpy(iv, iv_, 16);
    }
    std::string ct(body.size(), '\0');
    size_t olen = 0;
    mbedtls_cipher_crypt(&aes_, iv, 16, reinterpret_cast<const unsigned char *>(body.data()), body.size(),
                         reinterpret_cast<unsigned char *>(ct.data()), &olen);
    // The IV is stored after encryption so the next record continues the chain.
    if (minor_ < MBEDTLS_SSL_MINOR_VERSION_2) std::memcpy(iv_, ct.data() + ct.size() - 16, 16);
    content += ct;
    if (etm_) content += mac(record_type, content, t.bad_mac);
    // The cut comes after the MAC is added, so drop_tail removes MAC or ciphertext bytes from the
    // end.
    content.resize(content.size() - t.drop_tail);
    // seq_ feeds both the MAC pseudo header and the explicit IV of the next record.
    ++seq_;
    // The length defaults to the real content size; a tweaked length is written as given.
    return header(record_type, t, t.length >= 0 ? static_cast<size_t>(t.length) : content.size()) + content;
  }

  // Builds the 5-byte record header: type, then version 3.minor unless tweaked, then a 16-bit
  // big-endian length.
  std::string header(int type, const Tweak &t, size_t length) const {
    std::string h(5, '\0');
    h[0] = static_cast<char>(type);
    h[1] = static_cast<char>(t.major >= 0 ? t.major : 3);
    h[2] = static_cast<char>(t.minor >= 0 ? t.minor : minor_);
    h[3] = static_cast<char>(length >> 8);
    h[4] = static_cast<char>(length);
    return h;
  }

 private:
  // HMAC over a 13-byte pseudo header (sequence number, type, version, data length) followed by
  // the data.
  std::string mac(int type, const std::string &data, bool corrupt) const {
    unsigned char pseudo[13];
    for (int i = 0; i < 8; ++i) pseudo[i] = static_cast<unsigned char>(seq_ >> (56 - 8 * i));
    pseudo[8] = static_cast<unsigned char>(type);
    pseudo[9] = 3;
    // Uses the real minor, so a tweaked header version still carries a correct MAC.
    pseudo[10] = static_cast<unsigned char>(minor_);
    pseudo[11] = static_cast<unsigned char>(data.size() >> 8);
    pseudo[12] = static_cast<unsigned char>(data.size());
    std::string input(reinterpret_cast<char *>(pseudo), 13);
    input += data;
    unsigned char out[32];
    mbedtls_md_hmac(mbedtls_md_info_from_type(maclen_ == 32 ? MBEDTLS_MD_SHA256 : MBEDTLS_MD_SHA1), mac_key_.data(),
                    mac_key_.size(), reinterpret_cast<const unsigned char *>(input.data()), input.size(), out);
    if (corrupt) out[0] ^= 1;
    // Only the first maclen_ bytes of out are returned, for example 20 for SHA-1.
    return std::string(reinterpret_cast<char *>(out), maclen_);
  }

  int minor_;
  bool etm_;
  size_t maclen_;
  std::vector<unsigned char> mac_key_;
  unsigned char iv_[16];
  mbedtls_cipher_context_t aes_;
  uint64_t seq_ = 0;
};

// Our client, put straight into the state after a handshake with kMaster:
// AES-128-CBC with SHA-256 (TLS 1.2) or SHA-1 (TLS 1.0/1.1).
class RecordLayer : public ::testing::Test {
 protected:
  // Builds a client configuration, then fills in the state a finished handshake would leave. ssl_
  // and conf_ must be freed before calling it again.
  void establish(int minor, bool etm) {
    for (int i = 0; i < 64; ++i) randoms_[i] = static_cast<unsigned char>(i * 5);
    mbedtls_ssl_config_init(&conf_);
    mbedtls_ssl_init(&ssl_);
    mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM, 0);
    mbedtls_ssl_conf_rng(&conf_, Rng::callback, rng_.context());
    ASSERT_EQ(0, mbedtls_ssl_setup(&ssl_, &conf_));
    mbedtls_ssl_set_bio(&ssl_, &pipe_, MemoryPipe::send, MemoryPipe::recv, nullptr);
    ssl_.major_ver = MBEDTLS_SSL_MAJOR_VERSION_3;
    ssl_.minor_ver = minor;
    ssl_.transform_negotiate->ciphersuite_info =
        mbedtls_ssl_ciphersuite_from_id(minor == MBEDTLS_SSL_MINOR_VERSION_3 ? 0xC027 : 0xC013);
    ssl_.session_negotiate->encrypt_then_mac = etm;
    // Marks the handshake as resumed, so mbedtls_ssl_derive_keys uses the master secret copied
    // below instead of deriving one.
    ssl_.handshake->resume = 1;
    std::memcpy(ssl_.session_negotiate->master, kMaster, 48);
    // The same randoms go to PeerEncoder, so both sides expand the same key block.
    std::memcpy(ssl_.handshake->randbytes, randoms_, 64);
    ASSERT_EQ(0, mbedtls_ssl_derive_keys(&ssl_));
    // The negotiated transform and session become active for both directions.
    ssl_.transform_in = ssl_.transform_out = ssl_.transform_negotiate;
    ssl_.session_in = ssl_.session_out = ssl_.session_negotiate;
    // Record pointers depend on the active transform, so they are recomputed after the switch.
    ssl_update_in_pointers(&ssl_);
    ssl_update_out_pointers(&ssl_, ssl_.transform_out);
    // Runs the normal end-of-handshake step, which must leave the context in HANDSHAKE_OVER for
    // reads and writes.
    ssl_.state = MBEDTLS_SSL_HANDSHAKE_WRAPUP;
    mbedtls_ssl_handshake_wrapup(&ssl_);
    ASSERT_EQ(MBEDTLS_SSL_HANDSHAKE_OVER, ssl_.state);
    peer_ = std::make_unique<PeerEncoder>(minor, etm, randoms_);
  }
  void TearDown() override {
    mbedtls_ssl_free(&ssl_);
    mbedtls_ssl_config_free(&conf_);
  }
  // One read into a buffer of the given size; the text read or the error code.
  int read(std::string *out, size_t size = 65536) {
    std::vector<unsigned char> buf(size);
    int n = mbedtls_ssl_read(&ssl_, buf.data(), buf.size());
    // Only a positive result carries data; 0 and error codes leave *out untouched.
    if (n > 0) out->assign(reinterpret_cast<char *>(buf.data()), static_cast<size_t>(n));
    return n;
  }

  Rng rng_;
  unsigned char randoms_[64];
  mbedtls_ssl_config conf_;
  mbedtls_ssl_context ssl_;
  MemoryPipe pipe_;
  std::unique_ptr<PeerEncoder> peer_;
};

struct RecordCase {
  const char *name;
  int minor;
  bool etm;
  size_t plain_len;
  Tweak tweak;
  int expected;  // read result: > 0 means the plaintext is delivered
};

void PrintTo(const RecordCase &c, std::ostream *os) { *os << c.name; }

// Builds a Tweak by running set on a default one. The case table passes captureless lambdas, which
// convert to this function pointer.
Tweak tweak(void (*set)(Tweak &)) {
  Tweak t;
  set(t);
  return t;
}

// Any positive expected value means success; errors are negative, and 0 is the end-of-data case.
const int kOk = 1;
// In truncated_record_then_eof, 100 bytes seal to 160 bytes of IV and ciphertext. 20 are cut, so
// 140 follow a header that claims 176. In the length-32 case, the header lets through only the IV
// and one block, which is too short to hold a MAC.
const RecordCase kRecordCases[] = {
    {"tls12_valid", 3, false, 100, {}, kOk},
    {"tls12_etm_valid", 3, true, 100, {}, kOk},
    {"tls11_valid", 2, false, 33, {}, kOk},
    {"tls10_valid", 1, false, 1000, {}, kOk},
    {"tls12_bad_mac", 3, false, 100, tweak([](Tweak &t) { t.bad_mac = true; }), MBEDTLS_ERR_SSL_INVALID_MAC},
    {"tls12_etm_bad_mac", 3, true, 100, tweak([](Tweak &t) { t.bad_mac = true; }), MBEDTLS_ERR_SSL_INVALID_MAC},
    {"tls10_bad_mac", 1, false, 100, tweak([](Tweak &t) { t.bad_mac = true; }), MBEDTLS_ERR_SSL_INVALID_MAC},
    {"tls12_padding_bytes_disagree", 3, false, 100, tweak([](Tweak &t) { t.pad_fill = 0x07; }),
     MBEDTLS_ERR_SSL_INVALID_MAC},
    {"tls12_padding_longer_than_record", 3, false, 100, tweak([](Tweak &t) { t.pad_last = 0xFF; }),
     MBEDTLS_ERR_SSL_INVALID_MAC},
    {"tls12_padding_covers_mac", 3, false, 100, tweak([](Tweak &t) { t.pad_fill = 0x80; t.pad_last = 0x80; }),
     MBEDTLS_ERR_SSL_INVALID_MAC},
    {"tls12_etm_bad_padding_good_mac", 3, true, 100, tweak([](Tweak &t) { t.pad_last = 0x0E; }),
     MBEDTLS_ERR_SSL_INVALID_MAC},
    {"tls12_ciphertext_not_block_multiple", 3, false, 100, tweak([](Tweak &t) { t.drop_tail = 1; }),
     MBEDTLS_ERR_SSL_INVALID_MAC},
    {"tls12_only_iv_and_one_block", 3, false, 100, tweak([](Tweak &t) { t.length = 32; }),
     MBEDTLS_ERR_SSL_INVALID_RECORD},
    {"tls12_zero_length", 3, false, 100, tweak([](Tweak &t) { t.length = 0; }), MBEDTLS_ERR_SSL_INVALID_RECORD},
    {"tls12_length_beyond_limit", 3, false, 100, tweak([](Tweak &t) { t.length = 16384 + 2048 + 1; }),
     MBEDTLS_ERR_SSL_INVALID_RECORD},
    {"tls12_length_65535", 3, false, 100, tweak([](Tweak &t) { t.length = 65535; }), MBEDTLS_ERR_SSL_INVALID_RECORD},
    {"unknown_record_type", 3, false, 100, tweak([](Tweak &t) { t.type = 24; }), MBEDTLS_ERR_SSL_INVALID_RECORD},
    {"record_type_19", 3, false, 100, tweak([](Tweak &t) { t.type = 19; }), MBEDTLS_ERR_SSL_INVALID_RECORD},
    {"major_version_2", 3, false, 100, tweak([](Tweak &t) { t.major = 2; }), MBEDTLS_ERR_SSL_INVALID_RECORD},
    {"minor_version_above_maximum", 3, false, 100, tweak([](Tweak &t) { t.minor = 4; }),
     MBEDTLS_ERR_SSL_INVALID_RECORD},
    {"truncated_record_then_eof", 3, false, 100, tweak([](Tweak &t) { t.drop_tail = 20; t.length = 176; }), 0},
};

class MalformedRecords : public RecordLayer, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(MalformedRecords, ReadGivesTheExpectedResult) {
  const RecordCase &c = GetParam();
  establish(c.minor, c.etm);
  std::string plain(c.plain_len, '\0');
  // i * 13 keeps the plaintext bytes varied.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 13);
  pipe_.to_layer = peer_->seal(MBEDTLS_SSL_MSG_APPLICATION_DATA, plain, c.tweak);
  std::string got;
  int ret = read(&got);
  if (c.expected == kOk) {
    EXPECT_EQ(static_cast<int>(plain.size()), ret);
    EXPECT_TRUE(got == plain);
  } else {
    EXPECT_EQ(c.expected, ret);
  }
  // The read path never writes, not even an alert.
  EXPECT_TRUE(pipe_.from_layer.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, MalformedRecords, ::testing::ValuesIn(kRecordCases),
                         [](const ::testing::TestParamInfo<RecordCase> &info) { return info.param.name; });

// Any changed byte of a protected record is refused (or, in the length field,
// leaves the read short of data); nothing crashes (ASan build).
class MutatedRecords : public RecordLayer, public ::testing::WithParamInterface<std::pair<int, bool>> {};

// Each byte of one sealed record is flipped with 0x5A in turn, and the client must never deliver
// data.
TEST_P(MutatedRecords, EveryChangedByteIsRefused) {
  auto [minor, etm] = GetParam();
  // This first establishment only provides peer_ to seal the record. Each position then starts
  // from a fresh client and pipe, so one failed read cannot affect the next.
  establish(minor, etm);
  const std::string plain(77, 'p');
  std::string sealed = peer_->seal(23, plain);
  for (size_t pos = 0; pos < sealed.size(); ++pos) {
    // establish initializes conf_ and ssl_ again, so the previous ones are freed first.
    mbedtls_ssl_free(&ssl_);
    mbedtls_ssl_config_free(&conf_);
    establish(minor, etm);
    pipe_ = MemoryPipe();
    pipe_.to_layer = sealed;
    pipe_.to_layer[pos] = static_cast<char>(pipe_.to_layer[pos] ^ 0x5A);
    std::string got;
    // A mutated length field can leave the client waiting for bytes that never come, which shows
    // up as 0 rather than an error.
    EXPECT_LE(read(&got), 0) << "position " << pos;
  }
}

// Minor 3 is TLS 1.2, run with and without encrypt-then-MAC; minor 1 is TLS 1.0.
INSTANTIATE_TEST_SUITE_P(Versions, MutatedRecords,
                         ::testing::Values(std::make_pair(3, false), std::make_pair(3, true), std::make_pair(1, false)));

TEST_F(RecordLayer, ChainedIvCarriesAcrossTls10Records) {
  establish(MBEDTLS_SSL_MINOR_VERSION_1, false);
  // The second record's IV is the last ciphertext block of the first, so it decrypts only if the
  // client carries the IV across records.
  pipe_.to_layer = peer_->seal(23, "first record");
  pipe_.to_layer += peer_->seal(23, "second record");
  std::string got;
  // Each read returns the data of one record.
  EXPECT_EQ(12, read(&got));
  EXPECT_EQ("first record", got);
  EXPECT_EQ(13, read(&got));
  EXPECT_EQ("second record", got);
}

TEST_F(RecordLayer, FourConsecutiveEmptyRecordsFail) {
  establish(MBEDTLS_SSL_MINOR_VERSION_3, false);
  // Four empty records in a row fail the read before "late" is delivered; the next test shows that
  // three are tolerated.
  for (int i = 0; i < 4; ++i) pipe_.to_layer += peer_->seal(23, "");
  pipe_.to_layer += peer_->seal(23, "late");
  std::string got;
  EXPECT_EQ(MBEDTLS_ERR_SSL_INVALID_MAC, read(&got));
}

TEST_F(RecordLayer, ThreeEmptyRecordsThenDataAreAccepted) {
  establish(MBEDTLS_SSL_MINOR_VERSION_3, true);
  for (int i = 0; i < 3; ++i) pipe_.to_layer += peer_->seal(23, "");
  pipe_.to_layer += peer_->seal(23, "data");
  std::string got;
  EXPECT_EQ(4, read(&got));
  EXPECT_EQ("data", got);
}

TEST_F(RecordLayer, RecordBeyondBufferGrowsInputAndIsReadInPieces) {
  establish(MBEDTLS_SSL_MINOR_VERSION_3, false);
  // 18000 bytes exceed 16384 and go into a single record, since seal does not fragment.
  std::string plain(18000, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i % 251);
  pipe_.to_layer = peer_->seal(23, plain);
  std::string all, piece;
  // Reads of 4096 take five calls: four full pieces and then 1616 bytes.
  while (all.size() < plain.size()) {
    int n = read(&piece, 4096);
    ASSERT_GT(n, 0);
    all += piece;
  }
  EXPECT_TRUE(all == plain);
  // The input buffer must have grown past its default size to hold the oversized record.
  EXPECT_GT(ssl_.in_buf_len, size_t(MBEDTLS_SSL_BUFFER_LEN));
}

TEST_F(RecordLayer, AlertsEndTheRead) {
  establish(MBEDTLS_SSL_MINOR_VERSION_3, false);
  // Content type 21 is an alert, and the level byte 2 marks it fatal.
  pipe_.to_layer = peer_->seal(21, std::string("\x02\x28", 2));
  std::string got;
  EXPECT_EQ(MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE, read(&got));
}

TEST_F(RecordLayer, CloseNotifyIsReported) {
  establish(MBEDTLS_SSL_MINOR_VERSION_3, false);
  // A warning-level alert with description 0 is close_notify.
  pipe_.to_layer = peer_->seal(21, std::string("\x01\x00", 2));
  std::string got;
  EXPECT_EQ(MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY, read(&got));
}

TEST_F(RecordLayer, HelloRequestIsIgnoredWithoutWriting) {
  establish(MBEDTLS_SSL_MINOR_VERSION_3, false);
  // A hello request with an empty body, followed by application data that must still be delivered.
  pipe_.to_layer = peer_->seal(22, std::string("\x00\x00\x00\x00", 4));
  pipe_.to_layer += peer_->seal(23, "after");
  std::string got;
  EXPECT_EQ(5, read(&got));
  EXPECT_EQ("after", got);
  // Ignoring the hello request sends no alert and no renegotiation message.
  EXPECT_TRUE(pipe_.from_layer.empty());
}

TEST_F(RecordLayer, OtherHandshakeMessageAfterHandshakeFails) {
  establish(MBEDTLS_SSL_MINOR_VERSION_3, false);
  // Handshake type 2 is a ServerHello, which has no place after the handshake.
  pipe_.to_layer = peer_->seal(22, std::string("\x02\x00\x00\x00", 4));
  std::string got;
  EXPECT_EQ(MBEDTLS_ERR_SSL_UNEXPECTED_MESSAGE, read(&got));
}

TEST_F(RecordLayer, WriteCutsAtTheMaximumFragmentLength) {
  establish(MBEDTLS_SSL_MINOR_VERSION_3, false);
  std::string data(16385, 'w');
  // Only one maximum-size fragment is taken per call, so the caller must write the remaining byte
  // again.
  EXPECT_EQ(16384, mbedtls_ssl_write(&ssl_, reinterpret_cast<const unsigned char *>(data.data()), data.size()));
  ASSERT_GE(pipe_.from_layer.size(), 5u);
  // 16384 + 32 = 16416; with the length byte this is 16417, so 15 padding bytes plus the length
  // byte complete the last block.
  size_t record_len = (static_cast<unsigned char>(pipe_.from_layer[3]) << 8) | static_cast<unsigned char>(pipe_.from_layer[4]);
  // IV, 16384 bytes, MAC and one block of padding.
  EXPECT_EQ(16u + 16384u + 32u + 16u, record_len);
  // The total equals one header plus one record: nothing else was written.
  EXPECT_EQ(5 + record_len, pipe_.from_layer.size());
}

// A transport that takes only part of the first record and then asks to be called again.
struct StallingPipe {
  std::string sent;
  int calls = 0;
  // The first call takes 10 bytes, the second reports WANT_WRITE, and every later call takes all
  // it is given.
  static int send(void *ctx, const unsigned char *buf, size_t len) {
    auto *p = static_cast<StallingPipe *>(ctx);
    if (++p->calls == 2) return MBEDTLS_ERR_SSL_WANT_WRITE;
    size_t n = p->calls == 1 ? 10 : len;
    p->sent.append(reinterpret_cast<const char *>(buf), n);
    return static_cast<int>(n);
  }
};

TEST_F(RecordLayer, WriteAfterWantWriteCompletesThePendingRecord) {
  establish(MBEDTLS_SSL_MINOR_VERSION_3, false);
  StallingPipe stall;
  mbedtls_ssl_set_bio(&ssl_, &stall, StallingPipe::send, MemoryPipe::recv, nullptr);
  const std::string data = "pending application data";
  const auto *bytes = reinterpret_cast<const unsigned char *>(data.data());
  // The record is already built and partly sent when WANT_WRITE comes back.
  EXPECT_EQ(MBEDTLS_ERR_SSL_WANT_WRITE, mbedtls_ssl_write(&ssl_, bytes, data.size()));
  // Repeating the call with the same data finishes the pending record rather than sealing a new
  // one, and reports the full length.
  EXPECT_EQ(static_cast<int>(data.size()), mbedtls_ssl_write(&ssl_, bytes, data.size()));
  ASSERT_GE(stall.sent.size(), 5u);
  size_t record_len = (static_cast<unsigned char>(stall.sent[3]) << 8) | static_cast<unsigned char>(stall.sent[4]);
  // Exactly one record reached the transport, so no data was sealed twice.
  EXPECT_EQ(5 + record_len, stall.sent.size());
}

}  // namespace
