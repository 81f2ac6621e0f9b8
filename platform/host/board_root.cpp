/*
 * Keeps one process-wide board root behind a mutex and maps absolute board paths below it, so file
 * calls land in a host folder. The root is fixed lazily as the current directory on first read
 * unless plat_set_board_root ran first, and relative paths are never mapped.
 */
#include "platform/board_root.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

namespace {

std::mutex g_root_mutex;
bool g_root_set = false;
std::string g_root;

std::string root_locked() {
  if (!g_root_set) {
    std::error_code ec;
    g_root = std::filesystem::current_path(ec).string();
    g_root_set = true;
  }
  return g_root;
}

}  // namespace

std::string plat_board_root() {
  std::lock_guard lock(g_root_mutex);
  return root_locked();
}

void plat_set_board_root(const std::string& root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  std::lock_guard lock(g_root_mutex);
  // lexically_normal keeps a trailing slash, so "/tmp/b/" is trimmed to "/tmp/b" and plat_path
  // then builds "/tmp/b/etc" rather than "/tmp/b//etc".
  g_root = std::filesystem::absolute(root, ec).lexically_normal().string();
  while (g_root.size() > 1 && g_root.back() == '/') g_root.pop_back();
  g_root_set = true;
}

std::string plat_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  std::string root = plat_board_root();
  // An empty or "/" root adds no prefix, so "/etc/x" stays "/etc/x".
  if (root.empty() || root == "/") return std::string(path);
  return root + std::string(path);
}

FILE* plat_fopen(const char* path, const char* mode) {
  return std::fopen(plat_path(path).c_str(), mode);
}

int plat_open_file(const char* path, int flags, int mode) {
  return ::open(plat_path(path).c_str(), flags, mode);
}
