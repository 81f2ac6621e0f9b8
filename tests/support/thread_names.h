#pragma once
// Names of this process's threads (the OS keeps 15 characters of each).
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

namespace zubo_test {

// How many threads of this process carry each name.
inline std::map<std::string, int> ThreadCounts() {
  std::map<std::string, int> counts;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    ++counts[name];
  }
  return counts;
}

inline std::set<std::string> ThreadNames() {
  std::set<std::string> names;
  for (const auto& [name, n] : ThreadCounts()) names.insert(name);
  return names;
}

inline int ThreadsNamed(const std::string& name) {
  const auto counts = ThreadCounts();
  const auto it = counts.find(name);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace zubo_test
