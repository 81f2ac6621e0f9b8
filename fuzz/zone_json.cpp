// The alarm zone JSON from the phone app, stored and read back as the settings
// do; a second part of the input replaces the stored file as a damaged flash
// would. A taken zone lies inside the picture and reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "src/Control/BuiltinSettings.h"
#include "src/Control/UserSettings.h"

namespace {

struct Zone {
  int x, y, w, h;
  bool operator==(const Zone&) const = default;
};

Zone current() {
  return {AlarmSettings.zoneX, AlarmSettings.zoneY, AlarmSettings.zoneWidth, AlarmSettings.zoneHeight};
}

void check_inside(const Zone& z) {
  fuzz::check(z.x <= 100 && z.y <= 100 && z.x + z.w <= 100 && z.y + z.h <= 100, "zone outside the picture");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::board_root();
  const auto parts = fuzz::split_parts(data, size, 2);
  const std::string& json = parts[0];
  AlarmSettings = {};
  const Zone before = current();
  const int ret = IPC_APP_set_alarm_zone_draw(json.c_str());
  const Zone after = current();
  check_inside(after);
  if (ret != 0) {
    fuzz::check(after == before, "a refused zone changed the settings");
    return 0;
  }
  const char* cloud = IPC_APP_get_alarm_zone_draw();
  const size_t len = std::strlen(json.c_str());
  if (len <= 255 && std::strcspn(json.c_str(), "\r\n") == len) {
    fuzz::check(current() == after, "stored zone reads back differently");
    const std::string line = (json.c_str() + std::string("\n")).substr(0, 255);
    fuzz::check(line == cloud, "cloud copy reads back differently");
  }
  if (parts[1].empty()) return 0;
  fuzz::write_board_file(std::string(kSettingsDir) + "/alarm_zone", parts[1]);
  IPC_APP_get_alarm_zone_draw();
  check_inside(current());
  return 0;
}
