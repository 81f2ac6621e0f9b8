/*
 * Reads and writes small files under the board root. Writes go to a temporary file that replaces
 * the target by rename; reads stop at a byte cap or, for lines, a character cap.
 */
#include "src/Common/FileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/board_root.h"

int WriteFileAtomic(const char* path, const void* data, size_t len, mode_t mode) {
  std::string target = plat_path(path);
  // A unique temporary name, so concurrent writers of one file never mix.
  std::string temp = target + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  ::fchmod(fd, mode);
  const char* p = static_cast<const char*>(data);
  size_t left = len;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  bool ok = left == 0 && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  // The temporary file sits in the target's folder, so rename replaces the path in one step on the
  // same file system.
  if (!ok || std::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return -1;
  }
  return 0;
}

ssize_t ReadFileBytes(const char* path, void* out, size_t cap) {
  int fd = plat_open_file(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t got = 0;
  while (got < cap) {
    ssize_t n = ::read(fd, static_cast<char*>(out) + got, cap - got);
    // End of file or a read error stops the loop; the bytes read so far are returned, 0 for an
    // empty file.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return static_cast<ssize_t>(got);
}

bool ReadLineCut(FILE* file, std::string* line, size_t max) {
  line->clear();
  int c = std::fgetc(file);
  if (c == EOF) return false;
  for (; c != EOF && c != '\n'; c = std::fgetc(file)) {
    if (line->size() < max) line->push_back(static_cast<char>(c));
  }
  return true;
}
