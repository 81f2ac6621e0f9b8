/*
 * Trims white space from C strings and reads one key of an INI-style file. Trimming narrows a
 * string_view without copying, and CopyOut then writes the result with a terminating zero.
 * ReadConfigKey reads the file through ReadLineCut, at most kMaxLine characters per line.
 */
#include "src/Common/ConfigFileParse.h"

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/board_root.h"
#include "src/Common/FileUtil.h"

namespace {

constexpr size_t kMaxLine = 100;

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char* CopyOut(char* szOutput, std::string_view s) {
  std::memmove(szOutput, s.data(), s.size());
  szOutput[s.size()] = '\0';
  return szOutput;
}

void CheckArgs(char* szOutput, const char* szInput) {
  assert(szInput != ((void *)0));
  assert(szOutput != ((void *)0));
  assert(szOutput != szInput);
  (void)szOutput;
  (void)szInput;
}

}  // namespace

char* l_trim(char* szOutput, const char* szInput) {
  CheckArgs(szOutput, szInput);
  return CopyOut(szOutput, TrimLeft(szInput));
}

char* r_trim(char* szOutput, const char* szInput) {
  CheckArgs(szOutput, szInput);
  return CopyOut(szOutput, TrimRight(szInput));
}

char* a_trim(char* szOutput, const char* szInput) {
  CheckArgs(szOutput, szInput);
  return CopyOut(szOutput, TrimRight(TrimLeft(szInput)));
}

int ReadConfigKey(const char* path, const char* section, const char* key, char* out,
                  size_t cap) {
  FILE* file = plat_fopen(path, "r");
  if (file == nullptr) {
    std::printf("openfile [%s] error [%s]\n", path, std::strerror(errno));
    return -1;
  }
  const std::string header = std::string("[") + section + "]";
  bool inSection = false;
  int result = -1;
  std::string raw;
  while (ReadLineCut(file, &raw, kMaxLine)) {
    std::string_view line = TrimLeft(raw);
    if (line.empty()) continue;
    if (!inSection) {
      // Lines before the header are skipped; the header matches as a prefix, so text after "]" on
      // that line is allowed.
      inSection = line.starts_with(header);
      continue;
    }
    if (line.front() == '#') continue;
    // The next section header ends the search, so a key that appears only in a later section is
    // not found.
    if (line.front() == '[') break;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The name ends at the first '=', space or tab, so "port = 80" and "port=80" both give "port".
    std::string_view name = line.substr(0, line.find_first_of("= \t"));
    if (name != key) continue;
    std::string_view value = TrimRight(TrimLeft(line.substr(eq + 1)));
    // A value of cap or more characters leaves out untouched and still ends the search, with -1.
    if (value.size() < cap) {
      CopyOut(out, value);
      result = 0;
    }
    break;
  }
  std::fclose(file);
  return result;
}
