// The INI reader and the board's settings files, each from a part of the input
// as a damaged flash or SD card would hold it: device.conf, the SD card's
// upgrade file, Channel.conf, PushInfo.conf, RoomInfo.conf and one settings key.
// Values read stay inside their buffers, and names keep their limits.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "src/Common/ConfigFileParse.h"
#include "src/Control/BoardFiles.h"
#include "src/Control/BuiltinSettings.h"
#include "src/Control/DeviceIdentity.h"
#include "src/Control/DoorOrders.h"
#include "src/Control/SettingsStore.h"

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// A found value fits its buffer and is trimmed.
void lookup(const std::string& path, const char* section, const char* key, size_t cap) {
  std::string out(cap, '\x7f');
  if (ReadConfigKey(path.c_str(), section, key, out.data(), cap) != 0) return;
  const size_t n = std::strlen(out.c_str());
  fuzz::check(n < cap, "value not terminated inside its buffer");
  fuzz::check(n == 0 || (!is_space(out[0]) && !is_space(out[n - 1])), "value not trimmed");
}

void write_or_remove(const std::string& board_path, const std::string& part) {
  if (part.empty()) {
    fuzz::remove_board_file(board_path);
  } else {
    fuzz::write_board_file(board_path, part);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::board_root();
  const auto parts = fuzz::split_parts(data, size, 5);
  write_or_remove(kDeviceConfPath, parts[0]);
  write_or_remove("/mnt/sdcard/UPGRADE.txt", parts[0]);
  write_or_remove(kChannelConfPath, parts[1]);
  write_or_remove(kPushInfoPath, parts[2]);
  write_or_remove(kRoomInfoPath, parts[3]);
  write_or_remove(std::string(kSettingsDir) + "/zubo_night_mode", parts[4]);

  const std::string conf = plat_path(kDeviceConfPath);
  lookup(conf, "Zubo", "UUID", kUuidFieldSize);
  lookup(conf, "Zubo", "AUTHKEY", kAuthKeyFieldSize);
  lookup(conf, "upgrade", "CHIP", 2);
  lookup(conf, "upgrade", "DEVICE", 16);

  char uuid[kUuidFieldSize];
  char auth_key[kAuthKeyFieldSize];
  LoadDeviceIdentity(uuid, auth_key);
  fuzz::check(IsValidUuid(uuid) && IsValidAuthKey(auth_key), "identity not valid after loading");

  LoadChannelNames();
  for (const char* name : ChannelNames) {
    fuzz::check(std::memchr(name, '\0', kChannelNameSize) != nullptr && std::strlen(name) <= kChannelNameMax,
                "door name over its limit");
  }

  int ticks = 0;
  fuzz::check(LoadPushDelay(&ticks) == ticks, "push delay returned differs");
  int32_t room = 0;
  LoadRoomAddress(&room);

  char line[4];
  IPC_APP_cfg_get_str("zubo_night_mode", line, sizeof line);
  fuzz::check(std::memchr(line, '\0', sizeof line) != nullptr, "settings line not terminated");
  CfgGetIntOr("zubo_night_mode", 0);
  return 0;
}
