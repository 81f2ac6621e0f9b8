#pragma once
// Latency samples of the benchmarks: arrivals stamped as they come in on other
// threads, waited for in order, and the percentiles of the times taken.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zubo_bench {

// The p-quantile (0 < p <= 1) of the samples by nearest rank; 0 for none.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t rank = static_cast<size_t>(p * static_cast<double>(v.size()) + 0.999999);
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

// What one receiver got, in order: the time each item arrived and its text.
class Arrivals {
 public:
  using Clock = std::chrono::steady_clock;

  void add(std::string text) {
    const auto at = Clock::now();
    std::lock_guard lock(mutex_);
    items_.emplace_back(at, std::move(text));
    cv_.notify_all();
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  // Waits up to ms for item n; its arrival and text, false when it did not come.
  bool wait(size_t n, int ms, Clock::time_point* at, std::string* text) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return items_.size() > n; })) return false;
    *at = items_[n].first;
    *text = items_[n].second;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<Clock::time_point, std::string>> items_;
};

}  // namespace zubo_bench
