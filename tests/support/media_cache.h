#pragma once
// Test media made once per build tree and shared by the cases that ask for the
// same file: an encoder run per case costs seconds, and every case of a suite
// runs in a process of its own.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/command.h"
#include "tests/support/tree_paths.h"

namespace zubo_test {

// The path of the build tree's file `name`; made first, when missing, by the
// shell command `make` with every "{}" in it replaced by the path to write. A
// file is only put in place whole, so cases running at once may make it side by
// side. "" when the command fails.
inline std::string cached_media(const std::string& name, std::string make) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(ZUBO_BINARY_DIR) / "test_media";
  const fs::path path = dir / name;
  std::error_code ec;
  if (fs::exists(path, ec)) return path.string();
  fs::create_directories(dir, ec);
  // Written under a name of this process that keeps the extension (ffmpeg picks
  // some formats by it), then renamed.
  const std::string part =
      (dir / (path.stem().string() + ".part" + std::to_string(getpid()) + path.extension().string())).string();
  for (size_t at = 0; (at = make.find("{}", at)) != std::string::npos; at += part.size()) make.replace(at, 2, part);
  int status = -1;
  command_output(make, &status);
  if (status != 0 || !fs::exists(part, ec)) {
    fs::remove(part, ec);
    return "";
  }
  fs::rename(part, path, ec);
  if (ec) {
    fs::remove(part, ec);
    return "";
  }
  return path.string();
}

}  // namespace zubo_test
