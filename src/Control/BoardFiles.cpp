/*
 * Stores the push delay and the door names in files written through WriteFileAtomic. Door names
 * live in ChannelNames: loading sets the defaults first and then overwrites them from the file's
 * lines, and saving checks both names before either one is changed.
 */
#include "src/Control/BoardFiles.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/board_root.h"
#include "src/Common/FileUtil.h"
#include "src/Control/BuiltinSettings.h"

char ChannelNames[2][kChannelNameSize];

namespace {

// Ten characters are read into an 11-byte zeroed buffer, so the text stays terminated.
constexpr size_t kPushDelayRead = 10;

bool ChannelNameValid(const char* name) {
  if (std::strlen(name) > kChannelNameMax) return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    // Bytes of 0x80 and above pass; only control bytes, DEL, the quote and the backslash fail.
    if (*p < 0x20 || *p == 0x7F || *p == '"' || *p == '\\') return false;
  }
  return true;
}

void SetChannelName(int door, const char* name) {
  std::snprintf(ChannelNames[door], kChannelNameSize, "%s", name);
}

int WriteChannelFile() {
  std::string text = std::string(ChannelNames[0]) + "\n" + ChannelNames[1] + "\n";
  return WriteFileAtomic(kChannelConfPath, text.data(), text.size());
}

}  // namespace

void SavePushDelay(int ticks) {
  char text[16];
  int n = std::snprintf(text, sizeof text, "%d", ticks);
  if (WriteFileAtomic(kPushInfoPath, text, static_cast<size_t>(n)) == 0) {
    std::printf("Set delay is %s\n", text);
  }
}

int LoadPushDelay(int* ticks) {
  char text[kPushDelayRead + 1] = {};
  if (ReadFileBytes(kPushInfoPath, text, kPushDelayRead) < 0) {
    SavePushDelay(kDefaultPushDelay);
    *ticks = kDefaultPushDelay;
    return *ticks;
  }
  std::printf("Get delay is %s\n", text);
  *ticks = std::atoi(text);
  return *ticks;
}

void LoadChannelNames() {
  SetChannelName(0, kDefaultChannelNames[0]);
  SetChannelName(1, kDefaultChannelNames[1]);
  FILE* file = plat_fopen(kChannelConfPath, "r");
  if (file == nullptr) {
    WriteChannelFile();
    return;
  }
  std::string line;
  // When ReadLineCut returns false the loop stops, and the later doors keep their defaults.
  for (int door = 0; door < 2 && ReadLineCut(file, &line, kChannelNameMax); ++door) {
    SetChannelName(door, line.c_str());
  }
  std::fclose(file);
}

int SaveChannelNames(const char* door1, const char* door2) {
  if (!ChannelNameValid(door1) || !ChannelNameValid(door2)) return -1;
  SetChannelName(0, door1);
  SetChannelName(1, door2);
  return WriteChannelFile();
}
