#pragma once
// Log manager: one process-wide manager filters lines by level, prefixes them
// with local time, label, level name and source position, and hands them to the
// output terminals.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "zubo_adapter/uni_error.h"

enum LogLevel : uint32_t {
  LOG_LEVEL_ERR = 0,
  LOG_LEVEL_WARN = 1,
  LOG_LEVEL_NOTICE = 2,
  LOG_LEVEL_INFO = 3,
  LOG_LEVEL_DEBUG = 4,
  LOG_LEVEL_TRACE = 5,
};

// Terminal functions run on the logging thread while the log mutex is held: they
// must not log (such a print is refused with UNI_COM_ERROR). One that publishes
// or sends queues the line and does the work outside the lock.
using LogOutputFn = void (*)(const char* line);
using LogUsrOutputFn = void (*)(const char* line, FILE* file);

int uni_log_create_manage(uint32_t level, int line_size, LogOutputFn def_output);
int uni_log_print(const char* module, uint32_t level, const char* file, int line,
                  const char* func, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));
int uni_log_print_raw(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int uni_log_set_level(uint32_t level);
int uni_log_get_level(uint32_t* out);
int uni_log_add_output_term(const char* name, LogOutputFn fn);
int uni_log_set_usr_output(LogUsrOutputFn fn);
int uni_log_del_output_term(const char* name);
int uni_log_set_usr_file(FILE* file);
int uni_log_set_ms_flag(int flag);
int uni_log_add_module_level(const char* name, uint32_t level);
int uni_log_set_module_level(const char* name, uint32_t level);
int uni_log_get_module_level(const char* name, uint32_t* out);
int uni_log_del_module_level(const char* name);
void uni_log_release();
void uni_log_output(const char* line);
void uni_usr_log_output(const char* line, FILE* file);

// Writes a loggable stand-in for a secret into out: its length, and its last
// four characters only when it has at least 8. Returns out.
char* uni_log_mask_secret(const char* secret, char* out, size_t out_size);

#define UNI_LOG(module, level, fmt, ...) \
  uni_log_print(module, level, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define PR_ERR(fmt, ...) UNI_LOG(nullptr, LOG_LEVEL_ERR, fmt, ##__VA_ARGS__)
#define PR_WARN(fmt, ...) UNI_LOG(nullptr, LOG_LEVEL_WARN, fmt, ##__VA_ARGS__)
#define PR_NOTICE(fmt, ...) UNI_LOG(nullptr, LOG_LEVEL_NOTICE, fmt, ##__VA_ARGS__)
#define PR_INFO(fmt, ...) UNI_LOG(nullptr, LOG_LEVEL_INFO, fmt, ##__VA_ARGS__)
#define PR_DEBUG(fmt, ...) UNI_LOG(nullptr, LOG_LEVEL_DEBUG, fmt, ##__VA_ARGS__)
#define PR_TRACE(fmt, ...) UNI_LOG(nullptr, LOG_LEVEL_TRACE, fmt, ##__VA_ARGS__)
