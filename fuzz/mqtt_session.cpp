// MQTT packets from a broker, through the session's real receive path: the
// session connects to a loopback listener of this process, whose side of the
// connection sends the input (CONNACK, SUBACK, then anything) and ends its
// half. The payloads the data callback got are compared with the PUBLISH
// packets a reference reading of the same bytes finds for the subscribed topic.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_network.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/sys_timer.h"
#include "zubo_middleware/mqtt/mqtt_client.h"

namespace {

constexpr char kTopic[] = "dev/in";
constexpr size_t kPacketMax = 0x4000;  // larger packets are skipped

std::mutex g_mutex;
std::vector<std::string> g_delivered;

void on_data(uint8_t* data, uint32_t len) {
  fuzz::check(data[len] == 0, "payload handed over without its terminating zero");
  std::lock_guard lock(g_mutex);
  g_delivered.emplace_back(reinterpret_cast<const char*>(data), len);
}

void setup() {
  static const bool done = [] {
    uni_log_create_manage(LOG_LEVEL_ERR, 1024, [](const char*) {});
    fuzz::check(system_timer_init() == 0 && cmmod_init() == 0, "runtime services do not start");
    unw_init_dns_cache();
    g_mqtt_timing.backoff_base_ms = 10;
    g_mqtt_timing.backoff_rand_ms = 10;
    g_mqtt_timing.backoff_step_ms = 1;
    g_mqtt_timing.retry_pause_ms = 10;
    return true;
  }();
  (void)done;
}

// The payloads a broker's bytes deliver for kTopic, read independently by the
// protocol: CONNACK accepted, then SUBACK without a refusal, then packets of
// any type; a packet over kPacketMax is skipped, a malformed one or one declaring
// more than MQTT_DECLARED_MAX ends the connection.
std::vector<std::string> expected_payloads(const uint8_t* data, size_t size) {
  std::vector<std::string> out;
  enum { kConnack, kSuback, kOnline } state = kConnack;
  for (size_t pos = 0; pos < size;) {
    size_t rem = 0, len_bytes = 0;
    for (size_t i = 1; i <= 4; ++i) {
      if (pos + i >= size) return out;  // incomplete
      rem |= static_cast<size_t>(data[pos + i] & 0x7F) << (7 * (i - 1));
      if ((data[pos + i] & 0x80) == 0) {
        len_bytes = i;
        break;
      }
    }
    if (len_bytes == 0) return out;  // a fifth length byte
    const size_t total = 1 + len_bytes + rem;
    if (total > MQTT_DECLARED_MAX || pos + total > size) return out;
    const uint8_t* p = data + pos;
    pos += total;
    if (total > kPacketMax) continue;  // read and dropped, in any state
    const int type = p[0] >> 4;
    if (state == kConnack) {
      if (type != 2 || total < 4 || p[3] != 0) return out;
      state = kSuback;
      continue;
    }
    if (state == kSuback) {
      if (type != 9 || total < 5 || std::memchr(p + 4, 0x80, total - 4) != nullptr) return out;
      state = kOnline;
      continue;
    }
    if (type != 3) continue;
    const int qos = (p[0] >> 1) & 3;
    const size_t head = 1 + len_bytes;
    if (qos >= 2 || head + 2 > total) continue;
    const size_t topic_len = size_t{p[head]} << 8 | p[head + 1];
    const size_t at = head + 2 + topic_len + (qos != 0 ? 2 : 0);
    if (at > total) continue;
    if (std::string(reinterpret_cast<const char*>(p + head + 2), topic_len) != kTopic || at == total) continue;
    out.emplace_back(reinterpret_cast<const char*>(p + at), total - at);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup();
  {
    std::lock_guard lock(g_mutex);
    g_delivered.clear();
  }
  int port = 0;
  const int listen_fd = fuzz::loopback_listener(&port);
  const char* hosts[] = {"127.0.0.1"};
  const MqttClientInfo info{kTopic, "door-1", "dev", "pw"};
  MqttClient* cli = nullptr;
  fuzz::check(create_mqtt_hand(hosts, 1, static_cast<uint16_t>(port), 0, &info, 0, &on_data, &cli) == 0 &&
                  mqtt_client_start(cli, "mq_fuzz") == 0,
              "session does not start");
  if (!fuzz::wait_readable(listen_fd, 10000)) {
    const std::string why = "session did not connect: state " + std::to_string(cli->state.load()) + ", failures " +
                            std::to_string(cli->fail_cnt.load()) + ", thread " + std::to_string(GetThrdSta(cli->thread)) +
                            ", host " + std::to_string(cli->host_idx);
    fuzz::fail(why.c_str());
  }
  int peer = -1;
  do {
    peer = accept(listen_fd, nullptr, nullptr);
  } while (peer < 0 && errno == EINTR);
  close(listen_fd);  // later attempts of the session are refused
  fuzz::check(peer >= 0, "accept failed");
  for (size_t sent = 0; sent < size;) {
    const ssize_t n = send(peer, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(peer, SHUT_WR);
  // The session closes its side once it has taken everything it will take.
  char sink[4096];
  for (;;) {
    fuzz::check(fuzz::wait_readable(peer, 10000), "session neither read on nor closed");
    const ssize_t n = recv(peer, sink, sizeof sink, 0);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  close(peer);
  release_mqtt_hand(cli);
  std::lock_guard lock(g_mutex);
  fuzz::check(g_delivered == expected_payloads(data, size), "delivered payloads differ from the published ones");
  return 0;
}
