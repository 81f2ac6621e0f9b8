#pragma once
// A device online on mosquitto with the test cloud and its storage stub (port 443,
// host names of storage.test) in a network namespace of its own, the online log
// service started, and the cloud's subscriber on the device's output and log-sequence
// topics. Helpers read the DPs the device reports and the objects the stub keeps.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "tests/cloud_oss/oss_fixture.h"
#include "tests/support/lines.h"
#include "tests/support/online_device.h"

namespace notify_test {

// Storage tokens with "/" and "+" (Azure: a shared-access query).
inline constexpr char kToken[] = "FQoGZXIvYXdzEJr//////////wEa+k9/Qx+Tz3w==";
inline constexpr char kAzureToken[] = "?sv=2021-08-06&ss=b&srt=o&sp=rwc&sig=Zx9/q+0w=";
inline const std::string kSeqTopic = std::string("log/log_seq/") + iot_test::kDevId;

// What one DP report of the device carried.
struct Report {
  int dp = -1;
  std::string value;  // the raw DP's bytes
};

// A picture-like byte string (JPEG markers around random bytes).
std::string picture(size_t size, unsigned seed);

// A marker publication: what the subscriber sees before it was not sent later.
void send_marker();

class NotifyTest : public zubo_test::OnlineDeviceTest {
 protected:
  // The camera's raw notification DPs.
  std::string dp_schema() const override {
    return R"([{"id":115,"mode":"ro","type":"raw"},{"id":154,"mode":"ro","type":"raw"},)"
           R"({"id":185,"mode":"ro","type":"raw"}])";
  }
  void SetUp() override;
  void TearDown() override;

  // Registers the device's detect configuration of provider (s3, oss, azure); extra
  // members replace the defaults ("," + members).
  oss_test::Provider use(const std::string& name, const std::string& extra = "");
  // Moves the process's monotonic clock on (never back: services of earlier cases
  // keep their order).
  void advance_s(uint32_t seconds);
  // The next message on the output topic of this protocol (any for ""; empty when
  // none came); messages of other protocols before it are skipped.
  zubo_test::SeenMsg next_protocol(const std::string& protocol, int ms = 20000);
  // The next message on the output topic.
  zubo_test::SeenMsg next_out(int ms = 20000) { return next_protocol("", ms); }
  // The next raw DP report.
  Report next_report(int ms = 20000);
  // The next log-sequence line uploaded by the online log service ("" when none).
  std::string next_seq_line(int ms = 20000);
  // The storage stub's object ("" when none).
  std::string object(const std::string& key) { return cloud_->object(key); }
  // A GET of a signed address at the stub: status and body.
  int fetch(const std::string& url, std::string* body, std::string* verdict = nullptr);
  // The picture decrypted with key by the independent reader ("" when it fails).
  std::string decrypt(const std::string& blob, const std::string& key);
  // Storage uploads and API calls of one name since the last take.
  struct Calls {
    int puts = 0;
    int stored = 0;
    int api = 0;
  };
  Calls take_calls(const std::string& api = "zubo.device.storage.config.get");
  bool fault(const std::string& json);

  // The next message of one topic; those of the other topic read meanwhile wait in
  // their backlog.
  zubo_test::SeenMsg next_on(const std::string& topic, int ms);

  zubo_test::Lines log_;  // the device's log lines
  std::deque<zubo_test::SeenMsg> out_backlog_;
  std::deque<zubo_test::SeenMsg> seq_backlog_;
};

}  // namespace notify_test
