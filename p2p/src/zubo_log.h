#pragma once
// Logger of the P2P library: a threshold, one coloured line to standard error and
// an optional plain copy to an open file.
#include <cstdio>

enum {
  ZUBO_P2P_LOG_TRACE = 0,
  ZUBO_P2P_LOG_DEBUG = 1,
  ZUBO_P2P_LOG_INFO = 2,
  ZUBO_P2P_LOG_WARN = 3,
  ZUBO_P2P_LOG_ERROR = 4,
  ZUBO_P2P_LOG_FATAL = 5,
};

// Called with (user data, 1) before a record is written and (user data, 0) after it.
using zubo_p2p_log_lock_fn = void (*)(void* udata, int lock);

// Writes one record: "file" is the module's source path ("src/zubo_misc"), the
// format carries its own line end. Each destination gets the record in one write.
void zubo_p2p_log_write(int level, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

void zubo_p2p_log_set_level(int level);
void zubo_p2p_log_set_user_data(void* udata);
void zubo_p2p_log_set_lock_fn(zubo_p2p_log_lock_fn fn);
void zubo_p2p_log_set_file(FILE* file);
void zubo_p2p_log_set_quiet(int quiet);

// Logs FATAL "assertion failed: <expr>" with the source and line, then aborts.
[[noreturn]] void zubo_p2p_assert_fail(const char* expr, const char* file, int line);

// Call-site helpers: a module defines ZUBO_P2P_LOG_SOURCE ("src/zubo_<module>")
// before using them.
#define ZUBO_P2P_LOG(level, ...) zubo_p2p_log_write(level, ZUBO_P2P_LOG_SOURCE, __LINE__, __VA_ARGS__)
#define P2P_LOG_TRACE(...) ZUBO_P2P_LOG(ZUBO_P2P_LOG_TRACE, __VA_ARGS__)
#define P2P_LOG_DEBUG(...) ZUBO_P2P_LOG(ZUBO_P2P_LOG_DEBUG, __VA_ARGS__)
#define P2P_LOG_INFO(...) ZUBO_P2P_LOG(ZUBO_P2P_LOG_INFO, __VA_ARGS__)
#define P2P_LOG_WARN(...) ZUBO_P2P_LOG(ZUBO_P2P_LOG_WARN, __VA_ARGS__)
#define P2P_LOG_ERROR(...) ZUBO_P2P_LOG(ZUBO_P2P_LOG_ERROR, __VA_ARGS__)
#define P2P_LOG_FATAL(...) ZUBO_P2P_LOG(ZUBO_P2P_LOG_FATAL, __VA_ARGS__)

// A broken internal invariant stops the process, naming the failed test.
#define ZUBO_P2P_ASSERT(expr) \
  ((expr) ? static_cast<void>(0) : zubo_p2p_assert_fail(#expr, ZUBO_P2P_LOG_SOURCE, __LINE__))
