// mqttcli: one MQTT session from the command line. Prints each received message
// as TOPIC<TAB>LENGTH<TAB>SHA256 and each publish result.
#include <mbedtls/sha256.h>
#include <mbedtls/x509_crt.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zubo_adapter/uni_error.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_network.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/cmmod.h"
#include "zubo_middleware/mqtt/mqtt_client.h"
#include "zubo_middleware/tls/zubo_tls.h"

namespace {

constexpr const char* kUsage =
    "usage: mqttcli --host H --port P [--tls --ca F] --id ID --user U --pass P\n"
    "               [--sub TOPIC ...] [--pub TOPIC MSG --qos 0|1 --count N] [--wait SECONDS]\n"
    "At most two --sub topics (the session's main and extra topic).\n"
    "With --tls the server certificate must name H and chain to the built-in root\n"
    "or to the CA certificates in F (PEM or DER).\n";

struct Options {
  std::string host, id, user, pass, ca, pub_topic, pub_msg;
  int port = 1883;
  bool tls = false;
  std::vector<std::string> subs;
  int qos = 0;
  int count = 1;
  int wait_s = 2;
};

// The session's data callback carries no topic: received messages are shown
// under the subscription they passed.
std::string g_sub_label;
std::atomic<int> g_acks{0};
// The tool's stand-in for the device core's CA list: the --ca file for every host.
std::string g_ca_file;

void on_data(uint8_t* data, uint32_t len) {
  unsigned char digest[32];
  mbedtls_sha256_ret(data, len, digest, 0);
  char hex[2 * sizeof digest + 1];
  for (size_t i = 0; i < sizeof digest; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  // One call per line: publish results are printed from another thread.
  std::printf("%s\t%u\t%s\n", g_sub_label.c_str(), len, hex);
  std::fflush(stdout);
}

void on_ack(int result, void* arg) {
  std::printf("ack %ld result %d\n", reinterpret_cast<long>(arg), result);
  std::fflush(stdout);
  ++g_acks;
}

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    bool ok = true;
    if (a == "--host") ok = next(&o->host);
    else if (a == "--port") ok = next(&v) && (o->port = std::atoi(v.c_str())) > 0;
    else if (a == "--tls") o->tls = true;
    else if (a == "--ca") ok = next(&o->ca);
    else if (a == "--id") ok = next(&o->id);
    else if (a == "--user") ok = next(&o->user);
    else if (a == "--pass") ok = next(&o->pass);
    else if (a == "--sub") ok = next(&v) && (o->subs.push_back(v), true);
    else if (a == "--pub") ok = next(&o->pub_topic) && next(&o->pub_msg);
    else if (a == "--qos") ok = next(&v) && ((o->qos = std::atoi(v.c_str())) == 0 || o->qos == 1);
    else if (a == "--count") ok = next(&v) && (o->count = std::atoi(v.c_str())) > 0;
    else if (a == "--wait") ok = next(&v) && (o->wait_s = std::atoi(v.c_str())) >= 0;
    else ok = false;
    if (!ok) return false;
  }
  return !o->host.empty() && !o->id.empty() && !o->user.empty() && o->subs.size() <= 2 &&
         (o->subs.size() > 0 || !o->pub_topic.empty()) && (o->ca.empty() || o->tls);
}

bool ca_file_usable(const std::string& path) {
  mbedtls_x509_crt chain;
  mbedtls_x509_crt_init(&chain);
  const bool ok = mbedtls_x509_crt_parse_file(&chain, path.c_str()) == 0;
  mbedtls_x509_crt_free(&chain);
  return ok;
}

// Online, or false after the first failed attempt or 10 s.
bool wait_online(MqttClient* cli) {
  for (int waited = 0; waited < 10000 && cli->fail_cnt == 0; waited += 10) {
    if (mqtt_get_alive(cli) == 1) return true;
    uni_system_sleep(10);
  }
  return mqtt_get_alive(cli) == 1;
}

}  // namespace

// The TLS wrapper asks the device core's CA list for the CA stored for the
// host. The tool runs without the device core: its list holds the --ca file
// for every host, and after a refusal there is nothing to fetch again.
int cloud_add_ca_to_tls(mbedtls_x509_crt* chain, const char*) {
  if (g_ca_file.empty()) return UNI_KVS_KEY_NOT_FOUND;
  return mbedtls_x509_crt_parse_file(chain, g_ca_file.c_str());
}

int cloud_replace_ca(const char* host) {
  std::fprintf(stderr, "mqttcli: certificate of %s refused\n", host);
  return UNI_KVS_KEY_NOT_FOUND;
}

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (!o.ca.empty() && !ca_file_usable(o.ca)) {
    std::fprintf(stderr, "mqttcli: no certificate in %s\n", o.ca.c_str());
    return 2;
  }
  g_ca_file = o.ca;
  uni_log_create_manage(LOG_LEVEL_ERR, 1024, &uni_log_output);
  if (system_timer_init() != 0 || cmmod_init() != 0 || unw_init_dns_cache() != 0) return 1;
  // Without --sub the session still needs a topic: one nobody publishes on.
  const std::string main_topic = o.subs.empty() ? "mqttcli/" + o.id : o.subs[0];
  g_sub_label = o.subs.size() == 2 ? o.subs[0] + "|" + o.subs[1] : main_topic;
  const char* hosts[] = {o.host.c_str()};
  const MqttClientInfo info{main_topic.c_str(), o.id.c_str(), o.user.c_str(), o.pass.c_str()};
  MqttClient* cli = nullptr;
  if (create_mqtt_hand(hosts, 1, static_cast<uint16_t>(o.port), o.tls ? 1 : 0, &info, 0, &on_data,
                       &cli) != 0) {
    return 1;
  }
  if (o.subs.size() == 2) mqtt_add_topic_without_subcribe(cli, o.subs[1].c_str());
  mqtt_client_start(cli, "mq_cli");
  if (!wait_online(cli)) {
    std::fputs("mqttcli: not connected\n", stderr);
    release_mqtt_hand(cli);
    return 1;
  }
  int expected_acks = 0;
  for (int n = 0; !o.pub_topic.empty() && n < o.count; ++n) {
    const auto* p = reinterpret_cast<const uint8_t*>(o.pub_msg.data());
    int ret = -1;
    for (int tries = 0; tries < 500; ++tries) {  // waits for a free QoS-1 slot
      ret = mqtt_publish_async(cli, o.pub_topic.c_str(), o.qos, p,
                               static_cast<int>(o.pub_msg.size()), 0,
                               o.qos == 1 ? &on_ack : nullptr, reinterpret_cast<void*>(long{n}));
      if (ret != -1 || o.qos == 0) break;
      uni_system_sleep(10);
    }
    std::printf("publish %d qos %d ret %d\n", n, o.qos, ret);
    std::fflush(stdout);
    expected_acks += o.qos == 1 && ret == 0 ? 1 : 0;
  }
  for (int t = 0; t < 20 * 1000 && g_acks < expected_acks; t += 10) uni_system_sleep(10);
  uni_system_sleep(static_cast<uint32_t>(o.wait_s) * 1000);
  release_mqtt_hand(cli);
  return 0;
}
