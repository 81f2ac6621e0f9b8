// board: control of the simulated board for a person or a test.
//
//   board [--root DIR] press 1|2 [MS]        door button (ADC channel 2) for MS ms (300)
//   board [--root DIR] key [MS]              set-up key (GPIO 66 low) for MS ms (300)
//   board [--root DIR] cable in|out          Ethernet cable of eth0
//   board [--root DIR] card in|out           SD card in its slot
//   board [--root DIR] events [SOURCE]       print the event log
//   board [--root DIR] wait SOURCE TEXT [MS] wait until the log holds an entry of SOURCE
//                                            containing TEXT (5000 ms); 1 on time-out
//   board [--root DIR] station [SCRIPT]      indoor station on the door bus
//
// Station commands (from SCRIPT or standard input, one a line, "#" comments):
//   send HEX...     write bytes to the door bus ("02 11 12 ...")
//   expect HEX...   wait for a frame from the unit; "??" matches any byte;
//                   frames that do not match are skipped; exit 1 on time-out
//   timeout MS      time-out of expect (5000)
//   wait MS         pause
//   source N        source address of this station in its orders (1)
//   trigger DOOR    a door trigger (door 0 or 1) seen by this station
//   takeup [DOOR]   this station answers the call
//   unlock [DOOR]   this station opens the door of the call
//   takeoff         this station hangs up
//   query           asks the unit for its state
//   feedback S      unlock feedback: the unlock ends in S seconds
//                   (orders go to the unit, target 5, with their checksum)
//   quit            leave (so does the end of the input)
// A command that fails ends a SCRIPT with its status; from standard input (a person
// at the terminal) it prints its error and the list of commands, and the station
// goes on. Every frame from the unit is echoed back as the shared line does and
// printed with its monotonic time stamp; the board root defaults to the current folder.

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/board_root.h"
#include "platform/sim.h"

namespace {

constexpr int kButtonChannel = 2;
constexpr int kDoorValues[] = {500, 1000};  // door 1: 400 < v < 600, door 2: v > 900
constexpr int kSetupKeyLine = 66;

int usage() {
  std::fprintf(stderr,
               "usage: board [--root DIR] press 1|2 [MS] | key [MS] | cable in|out | card in|out |\n"
               "             inet eth0|wlan0 ADDR/PREFIX |\n"
               "             events [SOURCE] | wait SOURCE TEXT [MS] | station [SCRIPT]\n");
  return 2;
}

// A command whose argument is none of the values it takes: names it, status 2.
int bad_arg(const std::vector<std::string>& args, const char* takes) {
  const std::string given = args.size() > 1 ? "\"" + args[1] + "\"" : "nothing";
  std::fprintf(stderr, "board: %s takes %s, not %s\n", args[0].c_str(), takes, given.c_str());
  return 2;
}

int arg_int(const std::vector<std::string>& args, size_t i, int fallback) {
  return i < args.size() ? std::atoi(args[i].c_str()) : fallback;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void print_frame(const uint8_t* frame, uint64_t ms, void*) {
  std::printf("[%llu ms] rx %s\n", (unsigned long long)ms, sim_hex(frame, SIM_DOOR_BUS_FRAME).c_str());
  std::fflush(stdout);
}

// Hex bytes; "??" (wildcard) gives -1 when allowed.
bool parse_hex(std::istringstream& in, bool wildcard, std::vector<int>* out) {
  std::string word;
  while (in >> word) {
    if (wildcard && word == "??") {
      out->push_back(-1);
      continue;
    }
    char* end = nullptr;
    long v = std::strtol(word.c_str(), &end, 16);
    if (word.size() > 2 || *end || v < 0 || v > 255) return false;
    out->push_back(int(v));
  }
  return !out->empty();
}

// A plain order of a station: code, values, target and source each + 0x10,
// the 8-bit sum of bytes 1 to 9 OR 0x80, between STX and ETX.
std::vector<uint8_t> order_frame(int order, int value1, int value2, int source) {
  constexpr int kOffset = 0x10, kUnit = 5;
  std::vector<uint8_t> f(SIM_DOOR_BUS_FRAME, kOffset);
  f[0] = 0x02;
  f[1] = uint8_t(order + kOffset);
  f[2] = uint8_t(value1 + kOffset);
  f[3] = uint8_t(value2 + kOffset);
  f[7] = uint8_t(kUnit + kOffset);
  f[9] = uint8_t(source + kOffset);
  unsigned sum = 0;
  for (int i = 1; i <= 9; ++i) sum += f[i];
  f[10] = uint8_t(sum | 0x80);
  f[11] = 0x03;
  return f;
}

struct StationOrder {
  const char* name;
  int order;
  bool takes_value;  // value 1 from the command line (0 when absent)
};
constexpr StationOrder kStationOrders[] = {
    {"trigger", 0, true}, {"query", 3, false}, {"takeoff", 5, false},
    {"takeup", 8, true},  {"unlock", 13, true}, {"feedback", 14, true},
};

bool matches(const std::vector<int>& pattern, const uint8_t* frame) {
  if (pattern.size() != size_t(SIM_DOOR_BUS_FRAME)) return false;
  for (size_t i = 0; i < pattern.size(); ++i)
    if (pattern[i] >= 0 && pattern[i] != frame[i]) return false;
  return true;
}

// The list a person at the terminal gets after a command that failed.
constexpr char kStationCommands[] =
    "station commands: takeup [DOOR] | unlock [DOOR] | takeoff | query | trigger DOOR | feedback S |\n"
    "  send HEX... | expect HEX... (?? any byte) | timeout MS | wait MS | source N | quit\n";

struct StationState {
  int timeout_ms = 5000;
  int source = 1;
  bool quit = false;
};

const StationOrder* station_order(const std::string& cmd) {
  for (const auto& o : kStationOrders)
    if (cmd == o.name) return &o;
  return nullptr;
}

int station_command(SimStation* st, const std::string& line, StationState* state) {
  std::istringstream in(line);
  std::string cmd;
  if (!(in >> cmd) || cmd[0] == '#') return 0;
  std::vector<int> bytes;
  if (const StationOrder* o = station_order(cmd)) {
    int value = 0;
    if (o->takes_value && !(in >> value)) value = 0;
    auto frame = order_frame(o->order, value, 0, state->source);
    sim_station_send(st, frame.data(), frame.size());
  } else if (cmd == "source") {
    int source = -1;
    if (!(in >> source) || source < 0 || source > 15) {
      std::fprintf(stderr, "board: source takes 0 to 15: %s\n", line.c_str());
      return 2;
    }
    state->source = source;
  } else if (cmd == "quit") {
    state->quit = true;
  } else if (cmd == "timeout" || cmd == "wait") {
    int ms = 0;
    if (!(in >> ms) || ms < 0) {
      std::fprintf(stderr, "board: %s takes milliseconds: %s\n", cmd.c_str(), line.c_str());
      return 2;
    }
    if (cmd == "wait") sleep_ms(ms);
    else state->timeout_ms = ms;
  } else if (cmd == "send" && parse_hex(in, false, &bytes)) {
    std::vector<uint8_t> raw(bytes.begin(), bytes.end());
    sim_station_send(st, raw.data(), raw.size());
  } else if (cmd == "expect" && parse_hex(in, true, &bytes)) {
    uint8_t frame[SIM_DOOR_BUS_FRAME];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(state->timeout_ms);
    for (;;) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                         deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0 || sim_station_recv(st, frame, left) != 1) {
        std::fprintf(stderr, "board: no frame matching: %s\n", line.c_str());
        return 1;
      }
      if (matches(bytes, frame)) break;
    }
  } else {
    std::fprintf(stderr, "board: bad station command: %s\n", line.c_str());
    return 2;
  }
  return 0;
}

int run_station(const std::vector<std::string>& args) {
  FILE* script = args.size() > 1 ? std::fopen(args[1].c_str(), "r") : stdin;
  if (!script) {
    std::perror(args[1].c_str());
    return 2;
  }
  SimStation* st = sim_station_open(true, print_frame, nullptr);
  if (!st) {
    std::fprintf(stderr, "board: cannot create the door-bus pseudo-terminal\n");
    return 1;
  }
  std::printf("door bus: %s%s (indoor station)\n", plat_board_root().c_str(), SIM_DOOR_BUS_PATH);
  std::fflush(stdout);
  const bool person = script == stdin;
  int status = 0;
  StationState state;
  char line[1024];
  while (!state.quit && status == 0 && std::fgets(line, sizeof line, script)) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    status = station_command(st, text, &state);
    if (status != 0 && person) {
      std::fputs(kStationCommands, stderr);
      status = 0;
    }
  }
  sim_station_close(st);
  if (script != stdin) std::fclose(script);
  return status;
}

int print_events(const std::vector<std::string>& args) {
  for (const auto& e : plat_events())
    if (args.size() < 2 || e.source == args[1])
      std::printf("%llu %s %s\n", (unsigned long long)e.ms, e.source.c_str(), e.text.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--root") {
    plat_set_board_root(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage();
  const std::string& cmd = args[0];
  if (cmd == "press") {
    if (args.size() < 2 || (args[1] != "1" && args[1] != "2")) return bad_arg(args, "door 1 or 2");
    sim_set_adc(kButtonChannel, kDoorValues[args[1] == "2"], arg_int(args, 2, 300));
    return 0;
  }
  if (cmd == "key") {
    if (sim_set_gpio_input(kSetupKeyLine, 0) != 0) {
      std::fprintf(stderr, "board: GPIO %d is not an exported input\n", kSetupKeyLine);
      return 1;
    }
    sleep_ms(arg_int(args, 1, 300));
    sim_set_gpio_input(kSetupKeyLine, 1);
    return 0;
  }
  if (cmd == "cable" || cmd == "card") {
    if (args.size() != 2 || (args[1] != "in" && args[1] != "out")) return bad_arg(args, "in or out");
    if (cmd == "cable") sim_set_link(args[1] == "in");
    else sim_set_card_present(args[1] == "in");
    return 0;
  }
  if (cmd == "inet" && args.size() == 3) {
    if (sim_set_inet(args[1].c_str(), args[2].c_str()) == 0) return 0;
    std::fprintf(stderr, "board: inet %s %s: not eth0 or wlan0 with ADDR/PREFIX\n", args[1].c_str(), args[2].c_str());
    return 2;
  }
  if (cmd == "events") return print_events(args);
  if (cmd == "wait" && args.size() >= 3) {
    int index = sim_wait_event(args[1].c_str(), args[2].c_str(), arg_int(args, 3, 5000));
    if (index < 0) return 1;
    auto e = plat_events()[size_t(index)];
    std::printf("%llu %s %s\n", (unsigned long long)e.ms, e.source.c_str(), e.text.c_str());
    return 0;
  }
  if (cmd == "station") return run_station(args);
  return usage();
}
