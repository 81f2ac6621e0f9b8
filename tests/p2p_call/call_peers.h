#pragma once
// The fixture of whole calls between two p2pcall processes: coturn as STUN server,
// mosquitto as the cloud broker, the relay stand-in, the checker of tools/phone
// watching the broker and capturing datagrams, and a LAN line hub. Call runs all of
// it in one namespace of its own; LabCall puts the device, the phone and the servers
// in namespaces dev, phone and srv (below).
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/mqtt_client/mqtt_peers.h"
#include "tests/p2p_relay/relay_peer.h"
#include "tests/support/child_process.h"
#include "tests/support/coturn.h"
#include "tests/support/netns.h"

namespace p2p_call {

inline constexpr char kLocalKey[] = "0123456789abcdef";
inline constexpr char kSessionKey[] = "00112233445566778899aabbccddeeff";

// One p2pcall process and its output lines.
class Party {
 public:
  explicit Party(std::unique_ptr<zubo_test::ChildProcess> proc) : proc_(std::move(proc)) {}
  // The next line starting with prefix ("" after ms).
  std::string line(const std::string& prefix, int ms = 90000);
  // The next n "sent CH BYTES SHA" / "recv CH BYTES SHA" lines as "sent CH" -> "BYTES SHA".
  std::map<std::string, std::string> sums(size_t n, int ms = 120000);
  // Lets a caller started with --hold-until-line end its session.
  bool release() { return proc_->write_line("close"); }
  zubo_test::ChildProcess& proc() { return *proc_; }

 private:
  std::unique_ptr<zubo_test::ChildProcess> proc_;
};

// One signalling message as the checker saw it on the broker.
struct BrokerMessage {
  std::string topic, dir, type, from, to, errors;
  int close_reason = -1;  // of a "disconnect"
};

// The checker's verdict on the captured datagrams.
struct Verdict {
  bool parsed = false;
  int bad = -1;
  int iv_repeats = -1;
  std::string text;     // the whole output
  std::string summary;  // its last line
  std::shared_ptr<cJSON> root;
  // The channel record of a flow whose plaintext is `bytes` long and hashes to
  // the "BYTES SHA" of a p2pcall line; null when there is none.
  const cJSON* stream(const std::string& channel, long long bytes, const std::string& sum) const;
  bool has_stream(const std::string& channel, long long bytes, const std::string& sum) const {
    return stream(channel, bytes, sum) != nullptr;
  }
};

// Serves the LAN line link: every line from one client goes to the others, but
// lines of type drop_type while fewer than until_count lines of until_type passed.
class LanHub {
 public:
  LanHub(const std::string& drop_type = "", const std::string& until_type = "", int until_count = 0);
  ~LanHub();
  int port() const { return port_; }
  // Lines received whose header names "from" and "type".
  std::vector<std::string> lines(const std::string& from, const std::string& type);

 private:
  void serve(int fd);
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<int> clients_;
  std::vector<std::string> lines_;
  std::vector<std::thread> threads_;
  std::string drop_type_, until_type_;
  int until_left_ = 0;
};

// What the phone's token offers.
struct Transports {
  bool ice = true, tcp = false, udp = false;
};

class Call : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // coturn, mosquitto, the broker checker, the relay stand-in for relay
  // transports and, when asked, the LAN hub (without the broker: LAN only).
  bool start_servers(bool lan, Transports t = {}, bool broker = true);
  // Datagrams on the loopback device from now on (the STUN server left out).
  bool start_capture();
  Party start_device(const std::vector<std::string>& extra);
  Party start_phone(const std::vector<std::string>& extra);
  // The checker's lines once both sides' "disconnect" passed the broker (or
  // after `seconds`).
  std::vector<BrokerMessage> broker_messages(int seconds = 20);
  static size_t count(const std::vector<BrokerMessage>& seen, const std::string& dir, const std::string& type);
  std::vector<std::string> lan_lines(const std::string& from, const std::string& type) {
    return hub_ ? hub_->lines(from, type) : std::vector<std::string>{};
  }
  // Stops the capture and runs the checker over it.
  Verdict verify_datagrams();

  std::string token() const;
  std::vector<std::string> party_argv(const std::string& id, const std::string& ns) const;
  std::string dir_;
  std::string server_ip_ = "10.9.0.1";    // coturn, relays and (besides loopback) mosquitto
  std::string dev_ns_, phone_ns_;         // empty: this process's
  std::string capture_iface_ = "lo";
  std::string capture_addr_ = "10.9.0.1";
  Transports transports_;
  std::string relay_token_;
  std::unique_ptr<zubo_test::Coturn> stun_;
  std::unique_ptr<relay_test::RelayServer> relay_;
  std::unique_ptr<mqtt_test::Mosquitto> broker_;
  std::unique_ptr<zubo_test::ChildProcess> watch_;
  std::unique_ptr<zubo_test::ChildProcess> capture_;
  std::unique_ptr<LanHub> hub_;
  // The hub's drop rule (see LanHub).
  std::string lan_drop_type_, lan_until_type_;
  int lan_until_count_ = 0;
  std::vector<BrokerMessage> seen_;
};

// The namespaces of LabCall:
//
//   dev 10.77.0.1 --(veth or tools/linkemu)-- 10.77.0.2 srv 10.78.0.1 --veth-- 10.78.0.2 phone
//
// srv routes, puts dev behind a NAT box toward the phone (the NAT template of the
// STUN/TURN tests) and runs the servers on 10.78.0.1; the test process works in
// srv and starts each p2pcall in its own namespace.
struct LinkSpec {
  bool linkemu = false;
  std::vector<std::string> args;  // linkemu's impairments
  int nft_loss_percent = 0;       // dropped at random by srv's forward hook
};

class LabCall : public Call {
 protected:
  void SetUp() override {}
  void TearDown() override;
  bool build(const LinkSpec& link);
  // Loads an nftables ruleset in the device's namespace.
  bool dev_nft(const std::string& ruleset) { return lab_->nft(dev_ns_, ruleset); }
  // Bytes counted by the rules of table `table` in the device's namespace.
  long long dev_counted(const std::string& table);
  std::unique_ptr<zubo_test::NetnsLab> lab_;
  std::unique_ptr<zubo_test::ChildProcess> linkemu_;
  std::string srv_ns_;
};

}  // namespace p2p_call
