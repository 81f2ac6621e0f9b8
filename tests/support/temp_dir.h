#pragma once
// A temporary folder of its own. Fixtures that set a board root take a new one
// for every test: the simulated board prepares its state below a root once.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace zubo_test {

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

}  // namespace zubo_test
