#pragma once
// Names of this process's threads (the OS keeps 15 characters of each).
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

inline std::set<std::string> ThreadNames() {
  std::set<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    names.insert(name);
  }
  return names;
}
