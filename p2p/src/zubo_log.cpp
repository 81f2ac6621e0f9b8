// Logger of the P2P library.
#include "p2p/src/zubo_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <string>

#include "p2p/src/zubo_misc.h"

namespace {

// Every setting is atomic so the setters and zubo_p2p_log_write can run on different threads
// without taking the lock callback.
struct LogState {
  std::atomic<void*> udata{nullptr};
  std::atomic<zubo_p2p_log_lock_fn> lock{nullptr};
  std::atomic<FILE*> file{nullptr};
  std::atomic<int> level{0};
  std::atomic<int> quiet{0};
};

LogState g_log;

struct LevelStyle {
  const char* name;
  const char* colour;
};

constexpr LevelStyle kLevels[] = {
    {"TRACE", "\33[94m"}, {"DEBUG", "\33[36m"}, {"INFO", "\33[32m"},
    {"WARN", "\33[33m"},  {"ERROR", "\33[31m"}, {"FATAL", "\33[35m"},
};

// Clamps out-of-range levels so the table lookup stays in bounds: -3 prints as TRACE and 9 as
// FATAL.
const LevelStyle& style_of(int level) {
  if (level < 0) level = 0;
  if (level > ZUBO_P2P_LOG_FATAL) level = ZUBO_P2P_LOG_FATAL;
  return kLevels[level];
}

// Appends printf output to a string.
void append_v(std::string& out, const char* fmt, va_list ap) {
  // Formats into a 512-byte stack buffer first, using a copy of the argument list because
  // vsnprintf consumes it. Only when the text does not fit does it format a second time, from the
  // untouched list, straight into the string. Example: a 700-character message returns n = 700, so
  // the string grows by 701 to leave room for vsnprintf's zero, then shrinks back by one.
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  const int n = vsnprintf(small, sizeof(small), fmt, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof(small)) {
    out.append(small, static_cast<size_t>(n));
    return;
  }
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(n) + 1);
  vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, fmt, ap);
  out.resize(at + static_cast<size_t>(n));
}

void append_f(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void append_f(std::string& out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  append_v(out, fmt, ap);
  va_end(ap);
}

// Flushes after each record so the text leaves stdio's buffer before the call returns.
void write_whole(FILE* f, const std::string& text) {
  fwrite(text.data(), 1, text.size(), f);
  fflush(f);
}

}  // namespace

void zubo_p2p_log_write(int level, const char* file, int line, const char* fmt, ...) {
  // Records below the threshold return before the lock callback runs, so a filtered call costs
  // only this load.
  if (level < g_log.level.load(std::memory_order_relaxed)) return;
  const zubo_p2p_log_lock_fn lock = g_log.lock.load();
  void* const udata = g_log.udata.load();
  if (lock != nullptr) lock(udata, 1);

  // The time is read once so the coloured copy and the plain copy carry the same stamp.
  const auto now = static_cast<unsigned long long>(zubo_p2p_misc_get_time_ms());
  const LevelStyle& st = style_of(level);
  std::string message;
  va_list ap;
  va_start(ap, fmt);
  append_v(message, fmt, ap);
  va_end(ap);

  if (g_log.quiet.load() == 0) {
    std::string rec;
    // Only the standard error copy carries ANSI colour codes around the level name and the source
    // position.
    append_f(rec, "%llu %s%-5s\33[0m \33[90m%s:%d:\33[0m ", now, st.colour, st.name, file, line);
    rec += message;
    write_whole(stderr, rec);
  }
  if (FILE* f = g_log.file.load(); f != nullptr) {
    std::string rec;
    append_f(rec, "%llu %-5s %s:%d: ", now, st.name, file, line);
    rec += message;
    write_whole(f, rec);
  }
  // Uses the lock function and user data loaded at entry, so this call pairs with the lock call
  // even if a setter changes them in between.
  if (lock != nullptr) lock(udata, 0);
}

void zubo_p2p_log_set_level(int level) { g_log.level.store(level); }
void zubo_p2p_log_set_user_data(void* udata) { g_log.udata.store(udata); }
void zubo_p2p_log_set_lock_fn(zubo_p2p_log_lock_fn fn) { g_log.lock.store(fn); }
void zubo_p2p_log_set_file(FILE* file) { g_log.file.store(file); }
void zubo_p2p_log_set_quiet(int quiet) { g_log.quiet.store(quiet != 0 ? 1 : 0); }

void zubo_p2p_assert_fail(const char* expr, const char* file, int line) {
  // Goes through the normal path first, so a log file that is set also receives the record.
  zubo_p2p_log_write(ZUBO_P2P_LOG_FATAL, file, line, "assertion failed: %s\n", expr);
  // The reason the process stops always reaches standard error.
  if (g_log.quiet.load() != 0 || g_log.level.load() > ZUBO_P2P_LOG_FATAL) {
    fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, expr);
  }
  abort();
}
