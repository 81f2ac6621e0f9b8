#pragma once
// The online log service of an activated device in a network namespace of the
// test's own: the test cloud (CA, property API), mosquitto with the cloud's
// certificate on 8883 (device) and a plain listener for the cloud-side peer, the
// device's MQTT session up, and the service started on a scratch folder.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/testcloud.h"

namespace log_test {

inline constexpr char kDevId[] = "6c1234567890abcdefghij";
inline constexpr char kLocalKey[] = "fedcba9876543210";

// A subscriber of the cloud's side (tools/testcloud/mqtt_peer.py).
class Subscriber {
 public:
  Subscriber(int port, const std::string& topic);
  bool ready() const { return ready_; }
  // The next message's payload bytes; false when none came within ms.
  bool next(std::string* payload, int ms = 15000);

 private:
  std::unique_ptr<zubo_test::ChildProcess> proc_;
  bool ready_ = false;
};

// The plaintext of a device frame published as a cloud message ("" when it does
// not parse), by tools/testcloud/frames.py.
std::string frame_plain(const std::string& frame);

class LogServTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts cloud, broker, the device's session and the service (env or null).
  void start(const char* env = nullptr);
  void start_broker();
  void stop_broker();
  // A file of the service (its folder "/logs" below the board root).
  std::string file(const std::string& name) const { return dir_ + "/logs/" + name; }
  int plain_port() const { return plain_port_; }

  std::string dir_;
  std::unique_ptr<zubo_test::TestCloud> cloud_;
  std::unique_ptr<zubo_test::ChildProcess> broker_;
  int plain_port_ = 0;
};

}  // namespace log_test
