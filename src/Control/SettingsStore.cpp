/*
 * Keeps each setting as its own file, named after the key, inside the settings folder. Writes go
 * through CfgWriteRaw, which creates the folder when missing and hands the bytes to
 * WriteFileAtomic; the integer and text setters append a newline first. Reads take only the first
 * line through ReadFirstLine, which clears the caller's buffer before opening, so a missing file
 * yields an empty text or the caller's fallback integer.
 */
#include "src/Control/SettingsStore.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/board_root.h"
#include "src/Common/FileUtil.h"
#include "src/Control/BuiltinSettings.h"

namespace {

constexpr size_t kMaxIntLine = 64;

std::string KeyPath(const char* key) { return std::string(kSettingsDir) + "/" + key; }

// First line of the key's file (with its newline) into buffer; false when the
// file is missing.
bool ReadFirstLine(const char* key, char* buffer, size_t length) {
  std::memset(buffer, 0, length);
  FILE* file = plat_fopen(KeyPath(key).c_str(), "r");
  if (file == nullptr) return false;
  // An empty file reads as an empty text but still counts as present, so CfgGetIntOr then returns
  // atoi of an empty line, which is 0, not the fallback.
  if (std::fgets(buffer, static_cast<int>(length), file) == nullptr) buffer[0] = '\0';
  std::fclose(file);
  return true;
}

}  // namespace

int CfgWriteRaw(const char* key, const void* data, size_t len) {
  std::error_code ec;
  std::filesystem::create_directories(plat_path(kSettingsDir), ec);
  return WriteFileAtomic(KeyPath(key).c_str(), data, len);
}

int IPC_APP_cfg_set_int(const char* key, int value) {
  char text[16];
  int n = std::snprintf(text, sizeof text, "%d\n", value);
  return CfgWriteRaw(key, text, static_cast<size_t>(n));
}

int IPC_APP_cfg_set_str(const char* key, const char* text) {
  std::string content = std::string(text) + "\n";
  return CfgWriteRaw(key, content.data(), content.size());
}

int CfgGetIntOr(const char* key, int fallback) {
  char line[kMaxIntLine + 1];
  if (!ReadFirstLine(key, line, sizeof line)) return fallback;
  return std::atoi(line);
}

int IPC_APP_cfg_get_int(const char* key) { return CfgGetIntOr(key, 0); }

void IPC_APP_cfg_get_str(const char* key, char* buffer, size_t length) {
  if (buffer == nullptr || length == 0) return;
  ReadFirstLine(key, buffer, length);
}

long CfgReadRaw(const char* key, void* out, size_t cap) {
  return ReadFileBytes(KeyPath(key).c_str(), out, cap);
}
