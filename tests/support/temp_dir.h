#pragma once
// A temporary folder of its own. Fixtures that set a board root take a new one
// for every test: the simulated board prepares its state below a root once.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace zubo_test {

// Whether the folders of process_temp_dir stay as the process ends. Each kind of
// program links its own answer: a test program keeps them when one of its cases
// failed (temp_dir_tests.cpp); a benchmark, which has no cases that fail, never
// (temp_dir_benchmarks.cpp).
bool keep_process_temp_dirs();

// Creates "<temp dir>/<prefix>-XXXXXX"; "" when it cannot.
inline std::string make_temp_dir(const std::string& prefix) {
  std::string templ = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  return mkdtemp(templ.data()) != nullptr ? templ : std::string();
}

// A temporary folder of its own for a case's scratch files (the release and
// sanitizer runs of a case may run at once), removed with the object.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix) : path_(make_temp_dir(prefix)) {}
  ~ScratchDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Folders that serve the rest of the process (a broker's, a cloud's CA, token
// files): removed as the process ends unless keep_process_temp_dirs() says to keep
// them for a look; a forked child that exits leaves them to its parent.
class ProcessTempDirs {
 public:
  static std::string make(const std::string& prefix) {
    static ProcessTempDirs dirs;
    std::string dir = make_temp_dir(prefix);
    if (!dir.empty()) {
      std::lock_guard lock(dirs.mutex_);
      dirs.paths_.push_back(dir);
    }
    return dir;
  }

 private:
  ProcessTempDirs() = default;
  ~ProcessTempDirs() {
    if (getpid() != owner_ || keep_process_temp_dirs()) return;
    std::lock_guard lock(mutex_);
    std::error_code ec;
    for (const std::string& p : paths_) std::filesystem::remove_all(p, ec);
  }

  const pid_t owner_ = getpid();
  std::mutex mutex_;
  std::vector<std::string> paths_;
};

// "<temp dir>/<prefix>-XXXXXX" for the rest of the process; "" when it cannot be made.
inline std::string process_temp_dir(const std::string& prefix) { return ProcessTempDirs::make(prefix); }

}  // namespace zubo_test
