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

}  // namespace zubo_test
