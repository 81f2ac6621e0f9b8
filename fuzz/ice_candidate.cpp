// Remote candidate lines from signalling: the line parser, a parsed line written
// and read again, and the agent's add/update path with its remote list limit.
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "p2p/src/ice/zubo_ice.h"
#include "p2p/src/zubo_log.h"

namespace {

// Prints the broken expectation and aborts, so libFuzzer records the input as a crash.
void expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

// Writes the parsed line out again from its type, priority and address, parses that text, and
// requires the same three values back; the address comparison counts 1 as equal.
void read_back(const ice_cand_line_t& line) {
  char text[1024];
  const int type = line.type;
  expect(ice_candidate_to_sdp(type, line.priority, &line.addr, text, sizeof text) == 0, "a parsed line can be written");
  ice_cand_line_t again{};
  expect(zubo_p2p_ice_parse_candidate_line(text, &again) == 0, "a written line parses");
  expect(again.priority == line.priority && again.type == type &&
             zubo_p2p_sockaddr_cmp(&again.addr, &line.addr) == 1,
         "a written line reads back the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once per process and reused by every input, with the library's logging silenced first.
  static uv_loop_t* loop = [] {
    zubo_p2p_log_set_quiet(1);
    auto* l = new uv_loop_t;
    uv_loop_init(l);
    return l;
  }();
  const std::string input(reinterpret_cast<const char*>(data), size);
  ice_config_t cfg{};
  cfg.role = 2;
  cfg.loop = loop;
  std::strcpy(cfg.ice_servers, "[]");
  ice_session_t* ice = nullptr;
  expect(zubo_p2p_ice_create(&cfg, &ice) == 0, "agent created");
  // One line per input line: several lines exercise updates of one address.
  size_t start = 0;
  // The <= also feeds the piece after the last newline, so an input ending in a newline, or an
  // empty input, adds an empty line.
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    const std::string line = input.substr(start, end - start);
    ice_cand_line_t parsed{};
    const int prc = zubo_p2p_ice_parse_candidate_line(line.c_str(), &parsed);
    expect(prc == 0 || prc == -1, "parser returns 0 or -1");
    if (prc == 0) read_back(parsed);
    // The raw line goes to the agent whether or not the parser took it.
    const int rc = zubo_p2p_ice_add_remote_candidate(ice, line.c_str());
    expect(rc == 0 || rc == -1 || rc == 1001, "adding returns 0, -1 or 1001");
    start = end + 1;
  }
  zubo_p2p_ice_destroy(ice);
  // Lets the loop run what the destroy left queued before the next input.
  uv_run(loop, UV_RUN_NOWAIT);
  return 0;
}
