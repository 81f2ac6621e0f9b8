// The SSL layer's client and server handshakes against a hostile peer over an
// in-memory transport: TLS and DTLS, with the DTLS-SRTP extension and with the
// HelloVerifyRequest cookie exchange. The first input byte picks the case:
//   bit 0: the layer is the server (else the client)
//   bit 1: DTLS (else TLS)
//   bit 2: DTLS-SRTP profiles on both sides
//   bit 3: the server asks for a cookie (HelloVerifyRequest)
//   bit 4: raw peer bytes (else edits of a genuine peer's flights)
// Raw: the rest is what the peer sends (TLS: the byte stream; DTLS: datagrams,
// each after a 2-byte big-endian length). Edits: a genuine handshake between
// our client and our server is recorded once per case with a fixed random
// source; the peer replays its side of it with the input's edits (5 bytes each:
// message, offset (2), operation, value), and the layer, drawing the same
// random bytes, meets the flights it expects until an edit says otherwise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "mbedtls/pk.h"
#include "mbedtls/x509_crt.h"
#include "zubo_middleware/tls/mbedtls/ssl.h"

namespace {

constexpr int kSrtpProfiles[] = {MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_80, MBEDTLS_SRTP_AES128_CM_HMAC_SHA1_32};
constexpr unsigned char kClientId[] = "127.0.0.1:5004";
constexpr int kMaxSteps = 64;

struct Credentials {
  mbedtls_x509_crt crt;  // self-signed "localhost", also the trusted CA
  mbedtls_pk_context key;
};

const Credentials& credentials() {
  static Credentials* c = [] {
    const std::string dir = fuzz::board_root();
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + dir +
                            "/key.pem -out " + dir + "/crt.pem -subj /CN=localhost -days 2 >/dev/null 2>&1";
    fuzz::check(std::system(cmd.c_str()) == 0, "openssl did not make the test certificate");
    auto* made = new Credentials;
    mbedtls_x509_crt_init(&made->crt);
    mbedtls_pk_init(&made->key);
    fuzz::check(mbedtls_x509_crt_parse_file(&made->crt, (dir + "/crt.pem").c_str()) == 0 &&
                    mbedtls_pk_parse_keyfile(&made->key, (dir + "/key.pem").c_str(), nullptr) == 0,
                "test certificate does not load");
    return made;
  }();
  return *c;
}

// A fixed random source: the same bytes for every handshake of a side.
struct Rng {
  uint64_t state;
  static int callback(void* ctx, unsigned char* out, size_t len) {
    auto* r = static_cast<Rng*>(ctx);
    for (size_t i = 0; i < len; ++i) {
      r->state = r->state * 6364136223846793005ull + 1442695040888963407ull;
      out[i] = static_cast<unsigned char>(r->state >> 56);
    }
    return 0;
  }
};

// Cookies of the HelloVerifyRequest: a digest of the client's transport id.
uint64_t cookie_of(const unsigned char* info, size_t len) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < len; ++i) h = (h ^ info[i]) * 1099511628211ull;
  return h;
}
int cookie_write(void*, unsigned char** p, unsigned char* end, const unsigned char* info, size_t len) {
  if (end - *p < 8) return MBEDTLS_ERR_SSL_BUFFER_TOO_SMALL;
  const uint64_t h = cookie_of(info, len);
  std::memcpy(*p, &h, 8);
  *p += 8;
  return 0;
}
int cookie_check(void*, const unsigned char* cookie, size_t clen, const unsigned char* info, size_t len) {
  const uint64_t h = cookie_of(info, len);
  return clen == 8 && std::memcmp(cookie, &h, 8) == 0 ? 0 : -1;
}

// One endpoint with its transport: messages queued for it, what it sent.
struct Side {
  bool datagram = false;
  mbedtls_ssl_config conf;
  mbedtls_ssl_context ssl;
  Rng rng{};
  std::deque<std::string> inbox;
  std::vector<std::string> sent;
  uint32_t timer_final = 0;

  Side(int endpoint, int variant) {
    const Credentials& cred = credentials();
    datagram = (variant & 2) != 0;
    rng.state = endpoint == MBEDTLS_SSL_IS_SERVER ? 0x5e7e7 : 0xc11e7;
    mbedtls_ssl_config_init(&conf);
    mbedtls_ssl_init(&ssl);
    fuzz::check(mbedtls_ssl_config_defaults(&conf, endpoint,
                                            datagram ? MBEDTLS_SSL_TRANSPORT_DATAGRAM : MBEDTLS_SSL_TRANSPORT_STREAM,
                                            MBEDTLS_SSL_PRESET_DEFAULT) == 0,
                "config defaults refused");
    mbedtls_ssl_conf_rng(&conf, Rng::callback, &rng);
    mbedtls_ssl_conf_ca_chain(&conf, const_cast<mbedtls_x509_crt*>(&cred.crt), nullptr);
    fuzz::check(mbedtls_ssl_conf_own_cert(&conf, const_cast<mbedtls_x509_crt*>(&cred.crt),
                                          const_cast<mbedtls_pk_context*>(&cred.key)) == 0,
                "own certificate refused");
    mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_OPTIONAL);
    if ((variant & 4) != 0) {
      fuzz::check(mbedtls_ssl_conf_dtls_srtp_protection_profiles(&conf, kSrtpProfiles, 2) == 0, "SRTP profiles refused");
    }
    if (endpoint == MBEDTLS_SSL_IS_SERVER && datagram) {
      if ((variant & 8) != 0) {
        mbedtls_ssl_conf_dtls_cookies(&conf, cookie_write, cookie_check, nullptr);
      } else {
        mbedtls_ssl_conf_dtls_cookies(&conf, nullptr, nullptr, nullptr);
      }
    }
    fuzz::check(mbedtls_ssl_setup(&ssl, &conf) == 0, "setup refused");
    mbedtls_ssl_set_bio(&ssl, this, send, recv, nullptr);
    mbedtls_ssl_set_timer_cb(&ssl, this, timer_set, timer_get);
    if (endpoint == MBEDTLS_SSL_IS_CLIENT) {
      fuzz::check(mbedtls_ssl_set_hostname(&ssl, "localhost") == 0, "hostname refused");
    } else if (datagram) {
      mbedtls_ssl_set_client_transport_id(&ssl, kClientId, sizeof kClientId - 1);
    }
  }
  ~Side() {
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
  }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  static int send(void* ctx, const unsigned char* buf, size_t len) {
    static_cast<Side*>(ctx)->sent.emplace_back(reinterpret_cast<const char*>(buf), len);
    return static_cast<int>(len);
  }
  // A stream hands out what is asked for; a datagram goes whole (cut to the buffer, as UDP would).
  static int recv(void* ctx, unsigned char* buf, size_t len) {
    auto* side = static_cast<Side*>(ctx);
    if (side->inbox.empty()) return MBEDTLS_ERR_SSL_WANT_READ;
    std::string& front = side->inbox.front();
    const size_t n = std::min(len, front.size());
    std::memcpy(buf, front.data(), n);
    if (side->datagram || n == front.size()) {
      side->inbox.pop_front();
    } else {
      front.erase(0, n);
    }
    return static_cast<int>(n);
  }
  // The timer never runs out: a layer waiting for more gets WANT_READ.
  static void timer_set(void* ctx, uint32_t, uint32_t fin_ms) { static_cast<Side*>(ctx)->timer_final = fin_ms; }
  static int timer_get(void* ctx) { return static_cast<Side*>(ctx)->timer_final == 0 ? -1 : 0; }
};

bool waiting(int ret) { return ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE; }

// What each side of a genuine handshake of the case sent, in order.
struct Recording {
  std::vector<std::string> from_client, from_server;
};

const Recording& recording(int variant) {
  static std::map<int, Recording> cache;
  auto found = cache.find(variant);
  if (found != cache.end()) return found->second;
  Side client(MBEDTLS_SSL_IS_CLIENT, variant);
  Side server(MBEDTLS_SSL_IS_SERVER, variant);
  int rc = MBEDTLS_ERR_SSL_WANT_READ, rs = MBEDTLS_ERR_SSL_WANT_READ;
  size_t client_seen = 0, server_seen = 0;
  for (int step = 0; step < kMaxSteps && (rc != 0 || rs != 0); ++step) {
    if (rc != 0) rc = mbedtls_ssl_handshake(&client.ssl);
    for (; client_seen < client.sent.size(); ++client_seen) server.inbox.push_back(client.sent[client_seen]);
    if (rs != 0) rs = mbedtls_ssl_handshake(&server.ssl);
    // A refused first hello (HelloVerifyRequest) restarts the server for the cookie.
    if (rs == MBEDTLS_ERR_SSL_HELLO_VERIFY_REQUIRED) {
      mbedtls_ssl_session_reset(&server.ssl);
      mbedtls_ssl_set_client_transport_id(&server.ssl, kClientId, sizeof kClientId - 1);
      rs = MBEDTLS_ERR_SSL_WANT_READ;
    }
    for (; server_seen < server.sent.size(); ++server_seen) client.inbox.push_back(server.sent[server_seen]);
    fuzz::check((rc == 0 || waiting(rc)) && (rs == 0 || waiting(rs)), "the genuine handshake failed");
  }
  fuzz::check(rc == 0 && rs == 0, "the genuine handshake did not finish");
  return cache[variant] = Recording{client.sent, server.sent};
}

// The peer's messages: raw input, or the recording with the input's edits.
std::vector<std::string> peer_messages(int variant, bool raw, bool datagram, const uint8_t* data, size_t size) {
  std::vector<std::string> out;
  if (raw) {
    if (!datagram) return {std::string(reinterpret_cast<const char*>(data), size)};
    for (size_t at = 0; at + 2 <= size;) {
      const size_t len = std::min<size_t>(size_t{data[at]} << 8 | data[at + 1], size - at - 2);
      out.emplace_back(reinterpret_cast<const char*>(data + at + 2), len);
      at += 2 + len;
    }
    return out;
  }
  const Recording& rec = recording(variant);
  out = (variant & 1) != 0 ? rec.from_client : rec.from_server;
  for (size_t at = 0; at + 5 <= size && !out.empty(); at += 5) {
    std::string& msg = out[data[at] % out.size()];
    const size_t offset = size_t{data[at + 1]} << 8 | data[at + 2];
    const uint8_t value = data[at + 4];
    switch (data[at + 3] & 3) {
      case 0:
        if (!msg.empty()) msg[offset % msg.size()] ^= static_cast<char>(value);
        break;
      case 1:
        if (!msg.empty()) msg[offset % msg.size()] = static_cast<char>(value);
        break;
      case 2:
        msg.resize(offset % (msg.size() + 1));
        break;
      default:
        msg.insert(offset % (msg.size() + 1), 1, static_cast<char>(value));
        break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int variant = data[0] & 0x0F;
  const bool server = (variant & 1) != 0;
  const bool datagram = (variant & 2) != 0;
  if (!datagram && (variant & 0x0C) != 0) return 0;  // SRTP and cookies belong to DTLS
  const bool raw = (data[0] & 0x10) != 0;
  Side side(server ? MBEDTLS_SSL_IS_SERVER : MBEDTLS_SSL_IS_CLIENT, variant);
  for (std::string& m : peer_messages(variant, raw, datagram, data + 1, size - 1)) side.inbox.push_back(std::move(m));

  int ret = MBEDTLS_ERR_SSL_WANT_READ;
  for (int step = 0; step < kMaxSteps && waiting(ret) && !side.inbox.empty(); ++step) {
    ret = mbedtls_ssl_handshake(&side.ssl);
    if (ret == MBEDTLS_ERR_SSL_HELLO_VERIFY_REQUIRED) {
      mbedtls_ssl_session_reset(&side.ssl);
      mbedtls_ssl_set_client_transport_id(&side.ssl, kClientId, sizeof kClientId - 1);
      ret = MBEDTLS_ERR_SSL_WANT_READ;
    }
  }
  if (ret != 0) return 0;
  const int profile = mbedtls_ssl_get_dtls_srtp_profile(&side.ssl);
  if ((variant & 4) == 0) {
    fuzz::check(profile == MBEDTLS_SRTP_UNSET_PROFILE, "an SRTP profile without SRTP configured");
  } else if (profile != MBEDTLS_SRTP_UNSET_PROFILE) {
    fuzz::check(profile == kSrtpProfiles[0] || profile == kSrtpProfiles[1], "an SRTP profile never offered");
    unsigned char key[128];
    size_t len = sizeof key;
    fuzz::check(mbedtls_ssl_get_dtls_srtp_key_material(&side.ssl, key, &len) == 0 && len <= sizeof key,
                "SRTP key material out of its buffer");
  }
  // Records after the handshake reach the application reader.
  unsigned char buf[512];
  for (int step = 0; step < kMaxSteps && !side.inbox.empty(); ++step) {
    const int n = mbedtls_ssl_read(&side.ssl, buf, sizeof buf);
    if (n < 0 && !waiting(n)) break;
    fuzz::check(n <= static_cast<int>(sizeof buf), "read more than the buffer");
  }
  return 0;
}
