#pragma once
// Runs tools/testcloud for a test and speaks its JSON-lines control port.
#include <cjson/cJSON.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "zubo_base/json_owned.h"

namespace zubo_test {

using ::Json;

class TestCloud {
 public:
  // Starts the cloud with its command-line arguments (see its README); it is
  // ready once it printed its CA and ports. Stopped at destruction.
  explicit TestCloud(const std::vector<std::string>& args = {});
  ~TestCloud();
  TestCloud(const TestCloud&) = delete;
  TestCloud& operator=(const TestCloud&) = delete;

  bool ready() const { return control_fd_ >= 0; }
  const std::string& ca_file() const { return ca_file_; }
  // The port of a listener ("api", "AY", ..., "control"); 0 when unknown.
  int port(const std::string& name) const;
  // "https://localhost:<port of name>/d.json".
  std::string url(const std::string& name = "api") const;

  // One control command given as a JSON object text; its answer, null when
  // none came.
  Json command(const std::string& json);
  // The command's "ok".
  bool ok(const std::string& json);
  // The request log since the last take, as a JSON array (cleared).
  Json take_log();
  // The bytes of the storage stub's object of key, "" when it has none.
  std::string object(const std::string& key);

 private:
  ChildProcess child_;
  int control_fd_ = -1;
  std::string ca_file_;
  std::map<std::string, int> ports_;
  std::string pending_;  // control bytes after the last answer line
};

}  // namespace zubo_test
