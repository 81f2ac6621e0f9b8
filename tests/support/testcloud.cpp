/*
 * Starts the Python test cloud as a child process, reads its start-up lines for the CA file and
 * the listener ports, then connects to its control port on loopback. Each command goes out as one
 * JSON line and its answer comes back as one line; bytes read past that line wait in pending_ for
 * the next answer. ok, object and take_log are all built on command.
 */
#include "tests/support/testcloud.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "tests/support/base64.h"
#include "tests/support/json_path.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_paths.h"

namespace zubo_test {

namespace {

// Limits, 60 seconds each, for the cloud to announce its control port and for one control answer.
constexpr int kStartMs = 60000;
constexpr int kAnswerMs = 60000;

// Reads up to the next newline from fd (keeping what follows in pending);
// false on end, error or time-out.
bool read_line(int fd, std::string* pending, std::string* line, int timeout_ms) {
  // A line already buffered by an earlier read is returned before any poll, so no answer is lost
  // between calls.
  for (;;) {
    const size_t nl = pending->find('\n');
    if (nl != std::string::npos) {
      *line = pending->substr(0, nl);
      pending->erase(0, nl + 1);
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    // A time-out (0) and an error (-1) both end the read; each poll waits the full timeout again,
    // so the total wait can be longer.
    if (poll(&p, 1, timeout_ms) != 1) return false;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) return false;
    pending->append(buf, static_cast<size_t>(n));
  }
}

std::vector<std::string> cloud_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(ZUBO_SOURCE_DIR) + "/tools/testcloud/testcloud.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  // One CA for every cloud of the process unless asked otherwise: the device's
  // CA list is the process's, and the cases of a program may share a process.
  if (std::find(args.begin(), args.end(), "--certs") == args.end()) {
    // Static, so the CA folder is made on the first call and reused by every later cloud; if it
    // cannot be made, no --certs is passed.
    static const std::string certs = process_temp_dir("testcloud-ca");
    if (!certs.empty()) argv.insert(argv.end(), {"--certs", certs});
  }
  return argv;
}

}  // namespace

TestCloud::TestCloud(const std::vector<std::string>& args) : child_(cloud_argv(args)) {
  std::string line;
  // Lines other than CA and PORT are skipped, and reading stops once the control port is known;
  // "PORT api 8443", for example, sets ports_["api"] to 8443.
  while (ports_.count("control") == 0 &&
         child_.next_line(&line, kStartMs) == ChildProcess::Line::kRead) {
    std::istringstream words(line);
    std::string kind;
    std::string name;
    words >> kind;
    if (kind == "CA") {
      words >> ca_file_;
    } else if (kind == "PORT") {
      int port = 0;
      words >> name >> port;
      ports_[name] = port;
    }
  }
  // Without a control port, control_fd_ stays -1 and ready() is false.
  if (ports_.count("control") == 0) return;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(ports_["control"]));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    control_fd_ = fd;
  } else if (fd >= 0) {
    close(fd);
  }
}

TestCloud::~TestCloud() {
  if (control_fd_ >= 0) close(control_fd_);
}

int TestCloud::port(const std::string& name) const {
  const auto it = ports_.find(name);
  return it != ports_.end() ? it->second : 0;
}

std::string TestCloud::url(const std::string& name) const {
  return "https://localhost:" + std::to_string(port(name)) + "/d.json";
}

Json TestCloud::command(const std::string& json) {
  if (control_fd_ < 0) return nullptr;
  const std::string line = json + "\n";
  // A short write counts as failure.
  if (write(control_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
  std::string answer;
  if (!read_line(control_fd_, &pending_, &answer, kAnswerMs)) return nullptr;
  return Json(cJSON_Parse(answer.c_str()));
}

bool TestCloud::ok(const std::string& json) {
  const Json answer = command(json);
  return answer && cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(answer.get(), "ok"));
}

std::string TestCloud::object(const std::string& key) {
  const Json answer = command("{\"cmd\":\"object\",\"key\":" + quoted(key) + "}");
  return from_base64(text_at(answer.get(), {"data"}));
}

Json TestCloud::take_log() {
  Json answer = command("{\"cmd\":\"log\",\"clear\":true}");
  if (!answer) return nullptr;
  // Detaching hands the log array to the caller; the rest of the answer is freed with answer.
  return Json(cJSON_DetachItemFromObjectCaseSensitive(answer.get(), "log"));
}

}  // namespace zubo_test
