// sysfs GPIO of the simulated board: export creates gpioN/{direction,value}.
#include <errno.h>

#include <charconv>
#include <filesystem>

#include "platform/board_root.h"
#include "platform/event_log.h"
#include "platform/host/sim_internal.h"
#include "platform/sim.h"

namespace fs = std::filesystem;

namespace {

// Simulates writes to the board's sysfs GPIO files. sim_gpio_write routes a board path under the
// GPIO directory to one of two actions: an export, which creates the line's directory with its
// direction and value files, or a direction or value write on a line already exported. A line's
// state lives only in those files, read back through read_attr, so a line must be exported before
// its attributes can be written. set_value also needs the direction to read out.
// sim_set_gpio_input lets the test side drive a line exported as an input, and each accepted
// change is logged as a gpio event.
constexpr std::string_view kGpioDir = "/sys/class/gpio/";
// Only this line is exported reading 1; every other line starts at 0.
constexpr int kSetupKeyLine = 66;  // pulled up: idles high

// Accepts a decimal integer with spaces around it and trailing newlines, as an echo into sysfs
// sends it. Anything left after the number fails, and so does an empty string: "12\n" gives 12,
// "12a" fails.
bool parse_int(std::string_view text, int* out) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string line_dir(int line) { return plat_path(std::string(kGpioDir) + "gpio" + std::to_string(line)); }

std::string read_attr(int line, const char* attr) {
  // A missing file reads as empty, so a line that was never exported matches neither in nor out.
  std::string text = sim_read_file(line_dir(line) + "/" + attr).value_or("");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void write_attr(int line, const char* attr, std::string_view text) {
  // Every attribute is stored with one trailing newline, which read_attr strips again.
  sim_write_file(line_dir(line) + "/" + attr, std::string(text) + "\n");
}

int export_line(std::string_view text) {
  int line;
  if (!parse_int(text, &line) || line < 0) return EINVAL;
  std::error_code ec;
  // Exporting a line a second time fails with EBUSY and leaves its files as they are.
  if (fs::exists(line_dir(line))) return EBUSY;
  fs::create_directories(line_dir(line), ec);
  // A newly exported line is an input.
  write_attr(line, "direction", "in");
  write_attr(line, "value", line == kSetupKeyLine ? "1" : "0");
  plat_event("gpio", "export %d", line);
  return 0;
}

int set_direction(int line, std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text != "in" && text != "out" && text != "high" && text != "low") return EINVAL;
  // high and low both make the line an output and set its level in the same write; in and out
  // leave the value file untouched.
  write_attr(line, "direction", text == "in" ? "in" : "out");
  if (text == "high" || text == "low") write_attr(line, "value", text == "high" ? "1" : "0");
  plat_event("gpio", "%d direction %.*s", line, int(text.size()), text.data());
  return 0;
}

int set_value(int line, std::string_view text) {
  int value;
  if (!parse_int(text, &value)) return EINVAL;
  // Writing a value to an input line fails with EPERM.
  if (read_attr(line, "direction") != "out") return EPERM;
  // Any nonzero number is stored as 1, so writing 2 stores 1.
  write_attr(line, "value", value ? "1" : "0");
  plat_event("gpio", "%d value %d", line, value ? 1 : 0);
  return 0;
}

}  // namespace

// Returns false for a path this does not handle and leaves err untouched; true means err holds 0
// or an errno value for the write.
bool sim_gpio_write(std::string_view board_path, std::string_view text, int* err) {
  if (!board_path.starts_with(kGpioDir)) return false;
  std::string_view rest = board_path.substr(kGpioDir.size());
  if (rest == "export") {
    *err = export_line(text);
    return true;
  }
  int line;
  size_t slash = rest.find('/');
  // Only gpioN/attr passes: for gpio7/value, slash is 5 and rest.substr(4, 1) parses to 7.
  if (!rest.starts_with("gpio") || slash == std::string_view::npos ||
      !parse_int(rest.substr(4, slash - 4), &line))
    return false;
  std::string_view attr = rest.substr(slash + 1);
  if (attr != "direction" && attr != "value") return false;
  // An attribute of a line that was never exported gives ENOENT.
  if (!fs::exists(line_dir(line))) *err = ENOENT;
  else *err = attr == "direction" ? set_direction(line, text) : set_value(line, text);
  return true;
}

int sim_set_gpio_input(int line, int level) {
  sim_prepare_board();
  // Returns -1 unless the line is exported as an input, so a level on an output line is never
  // overwritten here.
  if (read_attr(line, "direction") != "in") return -1;
  write_attr(line, "value", level ? "1" : "0");
  plat_event("gpio", "%d input %d", line, level ? 1 : 0);
  return 0;
}
