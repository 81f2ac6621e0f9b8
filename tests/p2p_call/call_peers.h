#pragma once
// The fixture of whole calls between two p2pcall processes: its own network
// namespace, coturn as STUN server, mosquitto as the cloud broker, the checker of
// tools/phone watching the broker and capturing datagrams, and a LAN line hub.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/mqtt_client/mqtt_peers.h"
#include "tests/support/child_process.h"
#include "tests/support/coturn.h"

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
  zubo_test::ChildProcess& proc() { return *proc_; }

 private:
  std::unique_ptr<zubo_test::ChildProcess> proc_;
};

// One signalling message as the checker saw it on the broker.
struct BrokerMessage {
  std::string topic, dir, type, from, to, errors;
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

// Serves the LAN line link: every line from one client goes to the others.
class LanHub {
 public:
  LanHub();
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
};

class Call : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // coturn, mosquitto, the broker checker and, when asked, the LAN hub.
  bool start_servers(bool lan);
  // Datagrams on the loopback device from now on (the STUN server left out).
  bool start_capture();
  Party start_device(const std::vector<std::string>& extra);
  Party start_phone(const std::vector<std::string>& extra);
  // The checker's lines once both sides' "disconnect" passed the broker.
  std::vector<BrokerMessage> broker_messages();
  static size_t count(const std::vector<BrokerMessage>& seen, const std::string& dir, const std::string& type);
  std::vector<std::string> lan_lines(const std::string& from, const std::string& type) {
    return hub_ ? hub_->lines(from, type) : std::vector<std::string>{};
  }
  // Stops the capture and runs the checker over it.
  Verdict verify_datagrams();

  std::string token() const;
  std::string dir_;
  std::unique_ptr<zubo_test::Coturn> stun_;
  std::unique_ptr<mqtt_test::Mosquitto> broker_;
  std::unique_ptr<zubo_test::ChildProcess> watch_;
  std::unique_ptr<zubo_test::ChildProcess> capture_;
  std::unique_ptr<LanHub> hub_;
  std::vector<BrokerMessage> seen_;
};

}  // namespace p2p_call
