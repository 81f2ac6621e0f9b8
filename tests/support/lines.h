#pragma once
// Text lines that tests collect from other threads (device log, callbacks).
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace zubo_test {

struct Lines {
  std::mutex lock;
  std::vector<std::string> items;
  void add(const std::string& s) {
    std::lock_guard g(lock);
    items.push_back(s);
  }
  std::vector<std::string> snapshot() {
    std::lock_guard g(lock);
    return items;
  }
  void clear() {
    std::lock_guard g(lock);
    items.clear();
  }
  // Lines holding what.
  size_t count(const std::string& what) {
    std::lock_guard g(lock);
    return static_cast<size_t>(std::count_if(items.begin(), items.end(),
                                             [&](const std::string& l) { return l.find(what) != std::string::npos; }));
  }
  // Index of the first line holding what at or after from, or -1.
  int first(const std::string& what, size_t from = 0) {
    std::lock_guard g(lock);
    for (size_t i = from; i < items.size(); ++i) {
      if (items[i].find(what) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
};

}  // namespace zubo_test
