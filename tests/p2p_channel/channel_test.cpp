// Data channels of two KCP sessions joined in memory: what goes on the wire is
// checked with OpenSSL (tag, KCP header, IV + AES-CBC piece), independently of
// the library's own crypto.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_mbuf.h"
#include "p2p/src/zubo_misc.h"
#include "p2p/src/zubo_rtc_channel.h"
#include "p2p/src/zubo_rtc_ctx.h"
#include "p2p/src/zubo_rtc_session.h"
#include "tests/support/text_io.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Both sessions get this key, and tag_ok, decrypt_piece and encrypt_piece use it too, so the wire
// checks agree only if the sessions really sealed with it.
const uint8_t kKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 1, 2, 3, 4, 5, 6, 7, 0xff};

// Guards g_sent because BlockedWriterGoesOnOnceThePeerReads writes from a second thread while
// pump() drains the captured datagrams.
std::mutex g_tap_mutex;
// The datagrams each session has sent, in send order. tap appends to the list and take_sent
// empties it.
std::map<rtc_session_t*, std::vector<Bytes>> g_sent;

// Installed through rtc_channel_set_tap in SetUp, it copies each outgoing datagram so the tests
// can inspect it and forward it.
void tap(rtc_session_t* s, const uint8_t* data, size_t len) {
  std::lock_guard lock(g_tap_mutex);
  g_sent[s].emplace_back(data, data + len);
}

// Swapping with an empty vector hands over each datagram exactly once, so pump() never delivers
// one twice.
std::vector<Bytes> take_sent(rtc_session_t* s) {
  std::lock_guard lock(g_tap_mutex);
  std::vector<Bytes> out;
  out.swap(g_sent[s]);
  return out;
}

// The same seed always gives the same bytes, so failures can be reproduced.
Bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(gen());
  return b;
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Independent view of one datagram.
struct Segment {
  uint32_t conv;
  uint8_t cmd;
  uint32_t sn;
  Bytes payload;
};

// The last 20 bytes must be the HMAC-SHA1, under kKey, of everything before them; anything shorter
// than the tag fails.
bool tag_ok(const Bytes& d) {
  if (d.size() < 20) return false;
  uint8_t mac[20];
  unsigned len = 0;
  HMAC(EVP_sha1(), kKey, 16, d.data(), d.size() - 20, mac, &len);
  return len == 20 && memcmp(mac, d.data() + d.size() - 20, 20) == 0;
}

// Walks the 24-byte KCP headers, reading conv at offset 0, cmd at 4, sn at 12 and length at 20. It
// stops at a header or body that would run into the 20-byte tag. For example, one 1328-byte piece
// gives 24 + 1328 + 20 = 1372 bytes.
std::vector<Segment> segments(const Bytes& d) {
  std::vector<Segment> out;
  size_t at = 0;
  const size_t end = d.size() - 20;
  while (at + 24 <= end) {
    const uint8_t* h = d.data() + at;
    Segment s{le32(h), h[4], le32(h + 12), {}};
    const uint32_t len = le32(h + 20);
    if (at + 24 + len > end) break;
    s.payload.assign(h + 24, h + 24 + len);
    out.push_back(s);
    at += 24 + len;
  }
  return out;
}

// IV + AES-128-CBC with PKCS#7 padding, decrypted by OpenSSL; empty when invalid.
bool decrypt_piece(const Bytes& piece, Bytes* plain) {
  // Fewer than 32 bytes cannot hold an IV plus one block. The first 16 bytes are the IV, and
  // DecryptFinal fails on bad PKCS#7 padding, which makes the result empty.
  if (piece.size() < 32) return false;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  plain->assign(piece.size(), 0);
  int n1 = 0;
  int n2 = 0;
  const bool ok = EVP_DecryptInit_ex(c, EVP_aes_128_cbc(), nullptr, kKey, piece.data()) == 1 &&
                  EVP_DecryptUpdate(c, plain->data(), &n1, piece.data() + 16, static_cast<int>(piece.size() - 16)) == 1 &&
                  EVP_DecryptFinal_ex(c, plain->data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(c);
  plain->resize(ok ? static_cast<size_t>(n1 + n2) : 0);
  return ok;
}

// With pad set, PKCS#7 adds 1 to 16 bytes, so 5 bytes become one block and a 32-byte piece.
// Without it, plain must be whole blocks and is sealed as it stands. The spare block in out leaves
// room for the padding.
Bytes encrypt_piece(const Bytes& plain, const uint8_t iv[16], bool pad) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  Bytes out(iv, iv + 16);
  out.resize(16 + plain.size() + 16);
  int n1 = 0;
  int n2 = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, kKey, iv);
  EVP_CIPHER_CTX_set_padding(c, pad ? 1 : 0);
  EVP_EncryptUpdate(c, out.data() + 16, &n1, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, out.data() + 16 + n1, &n2);
  EVP_CIPHER_CTX_free(c);
  out.resize(16 + static_cast<size_t>(n1 + n2));
  return out;
}

// Optional AES hooks of the embedding program, over OpenSSL, with call counts.
std::atomic<int> g_hook_creates{0};
std::atomic<int> g_hook_destroys{0};
// Accepts only 128-bit CBC and returns -1 otherwise. It keeps 17 bytes in the slot: the key, then
// a direction flag of 1 for "encrypt", so hook_crypt can catch a context used the wrong way. The
// slot owns the memory until hook_destroy.
int hook_create(void** slot, const char* mode, const char* direction, const uint8_t* key, int bits) {
  if (strcmp(mode, "cbc") != 0 || bits != 128) return -1;
  ++g_hook_creates;
  auto* k = new uint8_t[17];
  memcpy(k, key, 16);
  k[16] = strcmp(direction, "encrypt") == 0 ? 1 : 0;
  *slot = k;
  return 0;
}
int hook_destroy(void* aes) {
  ++g_hook_destroys;
  delete[] static_cast<uint8_t*>(aes);
  return 0;
}
// Returns -99 when a context is used against its direction. Padding is off because the library
// hands whole blocks. The result is 0 only if all length bytes were processed, and -98 otherwise.
int hook_crypt(void* aes, int length, uint8_t* iv, const uint8_t* in, uint8_t* out, bool enc) {
  const auto* k = static_cast<const uint8_t*>(aes);
  if ((k[16] == 1) != enc) return -99;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  int ok = EVP_CipherInit_ex(c, EVP_aes_128_cbc(), nullptr, k, iv, enc ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(c, 0);
  ok = ok && EVP_CipherUpdate(c, out, &n, in, length);
  EVP_CIPHER_CTX_free(c);
  return ok && n == length ? 0 : -98;
}
int hook_encrypt(void* aes, int length, uint8_t* iv, const uint8_t* in, uint8_t* out) {
  return hook_crypt(aes, length, iv, in, out, true);
}
int hook_decrypt(void* aes, int length, uint8_t* iv, const uint8_t* in, uint8_t* out) {
  return hook_crypt(aes, length, iv, in, out, false);
}

// Data channels are 0 to 3, and index kChannels (4) is the control channel, as the writes up to ch
// <= kChannels show.
constexpr uint32_t kChannels = 4;

// Two sessions with the same key on a context without threads; the datagrams one
// sends are handed to the other by pump().
class Channels : public ::testing::Test {
 protected:
  void SetUp() override {
    // Log output goes to a temporary file, which the tests read back with log_text().
    zubo_p2p_log_set_quiet(1);
    log_ = tmpfile();
    zubo_p2p_log_set_file(log_);
    ctx_ = new rtc_ctx_t{};
    ctx_->worker_queue = zubo_p2p_msg_queue_create();
    // An empty circular list points at itself in both directions.
    ctx_->session_list.next = ctx_->session_list.prev = &ctx_->session_list;
    ctx_->opt.max_channel_number = kChannels;
    for (uint32_t n = 0; n < kChannels; ++n) {
      // Channels 1 and 3 get buffers of 512000 bytes and the others 51200. WaitsAndClosedBuffers
      // relies on channel 0's small buffer filling up.
      ctx_->opt.max_send_buffer_size[n] = ctx_->opt.max_recv_buffer_size[n] = n == 1 || n == 3 ? 512000 : 51200;
    }
    rtc_channel_set_tap(tap);
  }
  void TearDown() override {
    // The sessions are freed before the tap is removed and the queue they share through ctx_ is
    // destroyed.
    if (a_ != nullptr) rtc_session_free(a_);
    if (b_ != nullptr) rtc_session_free(b_);
    rtc_channel_set_tap(nullptr);
    zubo_p2p_msg_queue_destroy(ctx_->worker_queue);
    delete ctx_;
    zubo_p2p_log_set_file(nullptr);
    fclose(log_);
  }
  void make_pair() {
    // b_'s remote is "phone-a", which SignallingRecordsOnTheControlChannel relies on to accept
    // only records from that sender.
    a_ = make("phone-b");
    b_ = make("phone-a");
  }
  rtc_session_t* make(const char* remote) {
    auto* s = new rtc_session_t{};
    s->ctx = ctx_;
    // Handles start at 1 and grow with each session.
    s->handle = ++handles_;
    s->cfg.channel_count = kChannels;
    snprintf(s->cfg.remote_id, sizeof(s->cfg.remote_id), "%s", remote);
    s->allocator = zubo_p2p_block_allocator_create(ZUBO_P2P_MBUF_BLOCK_UNIT, 100);
    EXPECT_EQ(rtc_channels_create(s), 0);
    // The key is copied into s->key before rtc_channels_init_aes is called on the next line.
    memcpy(s->key, kKey, sizeof(kKey));
    EXPECT_EQ(rtc_channels_init_aes(s), 0);
    return s;
  }
  // Drives both engines and carries the datagrams across until pred holds.
  template <typename Pred>
  bool pump(Pred pred, int ms = 10000) {
    // Both engines get the same clock reading each round, and whatever each side sent is delivered
    // to the other. pred is checked once more after the deadline, so a last round's result is not
    // lost.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      const uint64_t now = zubo_p2p_misc_get_time_ms();
      rtc_channels_update(a_, now);
      rtc_channels_update(b_, now);
      for (const Bytes& d : take_sent(a_)) rtc_channels_on_packet(b_, d.data(), d.size());
      for (const Bytes& d : take_sent(b_)) rtc_channels_on_packet(a_, d.data(), d.size());
      if (pred()) return true;
      usleep(5000);
    }
    return pred();
  }
  // Each pump round reads with wait 0 until a read fails, then checks whether want bytes have
  // arrived. A short result is returned as it is, so callers compare it against the full data.
  Bytes read_all(rtc_session_t* s, int index, size_t want) {
    Bytes got;
    pump([&] {
      for (;;) {
        uint8_t buf[4096];
        int len = sizeof(buf);
        if (rtc_channel_read(s->channels, index, buf, &len, 0) != 0) break;
        got.insert(got.end(), buf, buf + len);
      }
      return got.size() >= want;
    });
    return got;
  }
  std::string log_text() { return zubo_test::file_text(log_); }

  FILE* log_ = nullptr;
  rtc_ctx_t* ctx_ = nullptr;
  rtc_session_t* a_ = nullptr;
  rtc_session_t* b_ = nullptr;
  int handles_ = 0;
};

TEST_F(Channels, WritesLeaveAsPaddedEncryptedPiecesUnderATag) {
  struct Case {
    size_t length;
    std::vector<size_t> pieces;  // KCP message sizes (IV + ciphertext)
  };
  // Each piece is IV + data + padding: 16 bytes get a whole padding block, giving 16 + 32 = 48; 1
  // byte gets 15, giving 32; 1300 gets 12, giving 1328; 1301 splits into 1300 and 1, giving 1328
  // and 32.
  const Case cases[] = {
      {16, {48}},           // a whole block of padding
      {1, {32}},            // fifteen bytes of padding
      {1300, {1328}},       // 1300 + 12 padding + IV
      {2600, {1328, 1328}},  // two pieces of 1300
      {1301, {1328, 32}},
  };
  make_pair();
  unsigned seed = 1;
  for (const Case& c : cases) {
    const Bytes data = random_bytes(c.length, seed++);
    ASSERT_EQ(rtc_channel_write(a_, 1, data.data(), static_cast<int>(data.size()), 0), static_cast<int>(c.length));
    // Moving the clock 20 ms ahead makes the engine flush the queued pieces right away.
    rtc_channels_update(a_, zubo_p2p_misc_get_time_ms() + 20);
    std::vector<size_t> sizes;
    Bytes plain_all;
    std::set<Bytes> ivs;
    for (const Bytes& d : take_sent(a_)) {
      ASSERT_TRUE(tag_ok(d)) << "tag of a " << d.size() << "-byte datagram";
      for (const Segment& s : segments(d)) {
        ASSERT_EQ(s.conv, 1u);
        if (s.cmd != 81) continue;
        sizes.push_back(s.payload.size());
        Bytes plain;
        ASSERT_TRUE(decrypt_piece(s.payload, &plain)) << c.length;
        plain_all.insert(plain_all.end(), plain.begin(), plain.end());
        ivs.insert(Bytes(s.payload.begin(), s.payload.begin() + 16));
      }
    }
    EXPECT_EQ(sizes, c.pieces) << c.length;
    EXPECT_EQ(plain_all, data) << c.length;
    EXPECT_EQ(ivs.size(), c.pieces.size()) << "every piece has its own IV";
    EXPECT_EQ(read_all(b_, 1, data.size()), data);
  }
}

// Every channel, control channel included, gets its own size (5000 + ch*700) and seed, so a stream
// delivered on the wrong channel would not match.
TEST_F(Channels, EveryChannelAndTheControlChannelCarryTheirOwnStream) {
  make_pair();
  std::vector<Bytes> sent;
  for (uint32_t ch = 0; ch <= kChannels; ++ch) {
    sent.push_back(random_bytes(5000 + ch * 700, 100 + ch));
    ASSERT_EQ(rtc_channel_write(a_, static_cast<int>(ch), sent.back().data(), static_cast<int>(sent.back().size()), 0),
              static_cast<int>(sent.back().size()));
  }
  for (uint32_t ch = 0; ch < kChannels; ++ch) EXPECT_EQ(read_all(b_, static_cast<int>(ch), sent[ch].size()), sent[ch]) << ch;
  // The control channel's conversation id on the wire.
  const Bytes more = random_bytes(100, 7);
  // The control channel's own data is not read back; only its conversation id on the wire is
  // checked.
  rtc_channel_write(a_, kChannels, more.data(), static_cast<int>(more.size()), 0);
  rtc_channels_update(a_, zubo_p2p_misc_get_time_ms() + 20);
  bool seen = false;
  for (const Bytes& d : take_sent(a_)) {
    for (const Segment& s : segments(d)) seen = seen || (s.conv == 0x010000F3 && s.cmd == 81);
  }
  EXPECT_TRUE(seen);
  // The write and read byte counters of both sides must match what crossed channel 2.
  EXPECT_EQ(a_->channels[2].write_bytes.load(), sent[2].size());
  EXPECT_EQ(b_->channels[2].read_bytes.load(), sent[2].size());
}

TEST_F(Channels, ForeignOrDamagedDatagramsAreDropped) {
  make_pair();
  const Bytes data = random_bytes(500, 3);
  ASSERT_EQ(rtc_channel_write(a_, 0, data.data(), static_cast<int>(data.size()), 0), 500);
  rtc_channels_update(a_, zubo_p2p_misc_get_time_ms() + 20);
  std::vector<Bytes> sent = take_sent(a_);
  ASSERT_EQ(sent.size(), 1u);
  const Bytes good = sent[0];
  struct Case {
    const char* name;
    Bytes bytes;
    uint64_t counted;  // added to channel 0's socket receive bytes
  };
  // A wrong tag and a changed body still count toward socket_recv_bytes, each by good.size(),
  // while the 43-byte and conversation-9 datagrams count nothing. Offset 30 lies inside the piece,
  // past the 24-byte header.
  Bytes wrong_tag = good;
  wrong_tag.back() ^= 1;
  Bytes wrong_body = good;
  wrong_body[30] ^= 0x80;
  Bytes high_conv = good;
  // Only conv's low byte is changed, giving conversation 9.
  high_conv[0] = 9;  // beyond the channel count
  const Case cases[] = {
      {"wrong tag", wrong_tag, good.size()},
      {"changed body", wrong_body, good.size()},
      {"43 bytes", Bytes(good.begin(), good.begin() + 43), 0},
      {"conversation 9", high_conv, 0},
  };
  uint64_t counted = 0;
  for (const Case& c : cases) {
    rtc_channels_on_packet(b_, c.bytes.data(), c.bytes.size());
    counted += c.counted;
    EXPECT_EQ(b_->channels[0].socket_recv_bytes.load(), counted) << c.name;
    // No rejected datagram may set first_data_ms or make data readable; a read with wait 0 returns
    // -3.
    EXPECT_EQ(b_->channels[0].first_data_ms.load(), 0u) << c.name;
    uint8_t buf[1024];
    int len = sizeof(buf);
    EXPECT_EQ(rtc_channel_read(b_->channels, 0, buf, &len, 0), -3) << c.name;
  }
  const std::string log = log_text();
  EXPECT_NE(log.find("invalid md code\n"), std::string::npos);
  EXPECT_NE(log.find("recv invalid packet, len = 43\n"), std::string::npos);
  EXPECT_NE(log.find("recv invalid kcp packet, channel id = 9(4)\n"), std::string::npos);
  // The good datagram still goes through after the rejected ones, so they left the channel's state
  // untouched.
  rtc_channels_on_packet(b_, good.data(), good.size());
  EXPECT_NE(b_->channels[0].first_data_ms.load(), 0u);
  EXPECT_EQ(read_all(b_, 0, data.size()), data);
}

TEST_F(Channels, ReceivedPiecesAreCheckedBeforeUse) {
  make_pair();
  const uint8_t iv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  struct Case {
    const char* name;
    Bytes piece;
    int want;  // result of the hook; >= 0 is the plaintext length
  };
  // zero_pad and big_pad are sealed without padding, so their last plaintext byte survives as the
  // pad value. Per the cases, a last byte of 0 keeps all 32 bytes, while 17 and 32 yield 0.
  const Bytes block(16, 0xAB);
  Bytes zero_pad(32, 0x41);
  zero_pad.back() = 0;  // a last byte of 0 removes nothing
  Bytes big_pad(32, 0x41);
  big_pad.back() = 17;
  Bytes whole_pad(32, 0x41);
  whole_pad.back() = 32;  // more than a block: invalid
  const Case cases[] = {
      {"IV only", Bytes(iv, iv + 16), -1},
      {"not whole blocks", Bytes(40, 1), -1},
      {"eight bytes", Bytes(8, 1), -1},
      {"one block of data, padded", encrypt_piece(Bytes(5, 0x33), iv, true), 5},
      {"a whole padding block", encrypt_piece(block, iv, true), 16},
      {"last byte 0", encrypt_piece(zero_pad, iv, false), 32},
      {"last byte 17", encrypt_piece(big_pad, iv, false), 0},
      {"last byte 32", encrypt_piece(whole_pad, iv, false), 0},
  };
  for (const Case& c : cases) {
    // out has a spare block beyond the piece for the decrypted text.
    std::vector<char> out(c.piece.size() + 16);
    EXPECT_EQ(ctx_session_chan_process_pkt(&b_->channels[0], reinterpret_cast<const char*>(c.piece.data()),
                                           static_cast<int>(c.piece.size()), out.data()),
              c.want)
        << c.name;
  }
}

TEST_F(Channels, WaitsAndClosedBuffers) {
  make_pair();
  uint8_t buf[64];
  int len = sizeof(buf);
  const auto t0 = std::chrono::steady_clock::now();
  // A wait of 0 returns -3 at once with len set to 0. The read attempt is still recorded in
  // first_read_try_ms, but first_read_ms stays unset.
  EXPECT_EQ(rtc_channel_read(b_->channels, 0, buf, &len, 0), -3);
  EXPECT_EQ(len, 0);
  const double waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(waited, 1000.0);
  EXPECT_NE(b_->channels[0].first_read_try_ms.load(), 0u);
  EXPECT_EQ(b_->channels[0].first_read_ms.load(), 0u);
  EXPECT_EQ(rtc_channel_write(a_, 0, buf, 0, 0), -3) << "nothing to write";
  // A full send buffer: the write takes what fits and, with a wait, gives up later.
  const Bytes big = random_bytes(200000, 5);
  // Channel 0's buffer is 51200 bytes, so a 200000-byte write takes only part. The amount taken is
  // a multiple of 1300, the piece size.
  const int took = rtc_channel_write(a_, 0, big.data(), static_cast<int>(big.size()), 0);
  EXPECT_GT(took, 0);
  EXPECT_LT(took, static_cast<int>(big.size()));
  EXPECT_EQ(took % 1300, 0);
  EXPECT_EQ(rtc_channel_write(a_, 0, big.data(), 100, 0), -3) << "no room, no wait";
  EXPECT_EQ(rtc_channel_write(a_, 0, big.data(), 100, 60), -3) << "no room within the wait";
  // After close, a write or read with wait -1 returns -13 instead of blocking.
  rtc_channels_close(a_);
  rtc_channels_close(b_);
  EXPECT_EQ(rtc_channel_write(a_, 1, buf, 10, -1), -13);
  len = sizeof(buf);
  EXPECT_EQ(rtc_channel_read(b_->channels, 1, buf, &len, -1), -13);
}

TEST_F(Channels, BlockedWriterGoesOnOnceThePeerReads) {
  make_pair();
  const Bytes big = random_bytes(600000, 11);
  std::atomic<int> wrote{0};
  // 600000 bytes exceed channel 0's buffer. Wait -1 blocks the writer until read_all's pump drains
  // the peer, and the writer then reports the full count.
  std::thread writer([&] { wrote = rtc_channel_write(a_, 0, big.data(), static_cast<int>(big.size()), -1); });
  EXPECT_EQ(read_all(b_, 0, big.size()), big);
  writer.join();
  EXPECT_EQ(wrote.load(), static_cast<int>(big.size()));
}

TEST_F(Channels, EmbeddingProgramsAesHooksCarryTheStream) {
  ctx_->opt.cb.aes = {hook_create, hook_destroy, hook_encrypt, hook_decrypt};
  make_pair();
  // 2 sessions × 2 directions × 5 channels (kChannels + 1) = 20 hook contexts.
  EXPECT_EQ(g_hook_creates.load(), 2 * 2 * static_cast<int>(kChannels + 1));
  const Bytes data = random_bytes(3000, 21);
  ASSERT_EQ(rtc_channel_write(a_, 3, data.data(), static_cast<int>(data.size()), 0), 3000);
  rtc_channels_update(a_, zubo_p2p_misc_get_time_ms() + 20);
  Bytes plain_all;
  // Decrypting with plain OpenSSL shows that the hooks' output is standard AES-CBC.
  for (const Bytes& d : take_sent(a_)) {
    ASSERT_TRUE(tag_ok(d));
    for (const Segment& s : segments(d)) {
      Bytes plain;
      if (s.cmd == 81 && decrypt_piece(s.payload, &plain)) plain_all.insert(plain_all.end(), plain.begin(), plain.end());
    }
  }
  EXPECT_EQ(plain_all, data);
  // b_'s datagrams are dropped so the tap holds nothing when the sessions are freed.
  for (const Bytes& d : take_sent(b_)) (void)d;
  rtc_session_free(a_);
  rtc_session_free(b_);
  a_ = b_ = nullptr;
  // Freeing both sessions must destroy every hook context created.
  EXPECT_EQ(g_hook_destroys.load(), g_hook_creates.load());
}

TEST_F(Channels, SignallingRecordsOnTheControlChannel) {
  make_pair();
  auto record = [](const std::string& text) {
    // A record is a 4-byte header (type 1 in byte 1, big-endian text length in bytes 2 and 3)
    // followed by the text, padded to a multiple of 4. For example, a 10-byte text takes 4 + 12 =
    // 16 bytes.
    Bytes r(4 + (text.size() + 3) / 4 * 4, 0);
    r[1] = 1;
    r[2] = static_cast<uint8_t>(text.size() >> 8);
    r[3] = static_cast<uint8_t>(text.size());
    memcpy(r.data() + 4, text.data(), text.size());
    return r;
  };
  auto msg = [](const std::string& from, const std::string& sid, size_t pad = 0) {
    return R"({"header":{"from":")" + from + R"(","to":"dev1","sessionid":")" + sid +
           R"(","type":"candidate","path":"relay"},"msg":{"candidate":")" + std::string(pad, 'c') + R"("}})";
  };
  // b_'s peer is "phone-a": only records from it are taken.
  const std::string texts[] = {msg("phone-a", "r1"), msg("intruder", "r2"), msg("phone-a", "r3", 5000),
                               msg("phone-a", "r4", 3000)};
  Bytes stream;
  for (const std::string& t : texts) {
    const Bytes r = record(t);
    stream.insert(stream.end(), r.begin(), r.end());
  }
  // Type 2 with length 4; its four bytes are skipped, and r5 after it must still arrive.
  Bytes other{0, 2, 0, 4, 'x', 'y', 'z', 'w'};  // another record type: skipped
  stream.insert(stream.end(), other.begin(), other.end());
  const Bytes last = record(msg("phone-a", "r5"));
  stream.insert(stream.end(), last.begin(), last.end());
  ASSERT_EQ(rtc_channel_write(a_, kChannels, stream.data(), static_cast<int>(stream.size()), 0),
            static_cast<int>(stream.size()));
  std::vector<std::string> queued;
  // Records reach the worker queue, which is drained each pump round. The intruder's record never
  // arrives, so three entries are expected.
  pump([&] {
    std::vector<char> area(ZUBO_P2P_MSG_MAX);
    int topic = 0;
    int len = static_cast<int>(area.size());
    while (zubo_p2p_msg_queue_try_get(ctx_->worker_queue, &topic, area.data(), &len) > 0) {
      queued.emplace_back(area.data(), static_cast<size_t>(len));
      len = static_cast<int>(area.size());
    }
    return queued.size() >= 3;
  });
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[0], texts[0]);
  EXPECT_EQ(queued[1], texts[3]) << "the record too long for the area is skipped, the next one still arrives";
  EXPECT_EQ(queued[2], msg("phone-a", "r5"));
}

TEST_F(Channels, WeightsFollowTheTransportStatuses) {
  struct Case {
    int ice, udp, tcp;
    uint32_t wi, wu, wt;
  };
  // Each row gives the ICE, UDP and TCP statuses and the weights the update must set. For example,
  // all three at 2 gives ICE 100 and the others 0, and all three at -1 gives zero everywhere.
  const Case cases[] = {
      {2, 2, 2, 100, 0, 0},  {-1, 2, 1, 0, 100, 0},   {1, 2, 0, 100, 100, 0}, {0, 1, 2, 0, 10, 100},
      {1, 0, 2, 100, 0, 100}, {1, 1, 1, 100, 10, 10}, {1, -1, 0, 100, 0, 0},  {0, 1, 1, 0, 100, 10},
      {-1, 1, -1, 0, 100, 0}, {0, 0, 1, 0, 0, 100},   {-1, -1, 0, 0, 0, 0},   {-1, -1, -1, 0, 0, 0},
  };
  // The same session is reused for every row, so each update starts from the previous row's
  // weights.
  rtc_session_t s{};
  for (const Case& c : cases) {
    s.ice_status = c.ice;
    s.udp_status = c.udp;
    s.tcp_status = c.tcp;
    rtc_session_transport_update(&s);
    EXPECT_EQ(std::make_tuple(s.weight_ice, s.weight_udp, s.weight_tcp), std::make_tuple(c.wi, c.wu, c.wt))
        << c.ice << " " << c.udp << " " << c.tcp;
  }
  // Each call to rtc_session_transport_update adds one to transport_updates, so the total equals
  // the 12 rows.
  EXPECT_EQ(s.transport_updates, static_cast<int32_t>(std::size(cases)));
}

}  // namespace
