// The process-wide log manager.
#include "zubo_adapter/uni_log.h"

#include <cstdarg>
#include <cstring>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_list.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/uni_time.h"

namespace {

// Indexed by level; every caller checks the level against LOG_LEVEL_TRACE before it reaches
// write_prefix.
constexpr const char* kLevelNames[] = {"Err", "Warn", "Notice", "Info", "Debug", "Trace"};
// The label used when a line has no module, or one with no registered level.
constexpr const char* kDefaultLabel = "ZUBO";
constexpr const char* kDefOutput = "def_output";
constexpr const char* kUsrOutput = "usr_output";
// uni_log_print always ends a line with the three bytes of "\r\n" and its NUL, so a smaller line
// has no room.
constexpr int kMinLineSize = 3;  // room for CR LF NUL

// A per-module limit that overrides the global level; its name also becomes the line's label.
struct LogModuleLevel {
  UniListHead node;
  uint32_t level;
  char* name;
};

// call_terms prefers usr_out when it is set; put_term stores both functions as given.
struct LogOutputTerm {
  UniListHead node;
  char* name;
  LogOutputFn out;         // every terminal but "usr_output"
  LogUsrOutputFn usr_out;  // "usr_output"
};

// One allocation holds the settings and the single shared line buffer, so the buffer is written
// and read only while the mutex is held.
struct LogManager {
  uint32_t level;
  UniListHead modules;
  UniListHead terms;
  MutexHandle mutex;
  FILE* usr_file;
  uint32_t line_size;
  uint32_t ms_flag;
  char line[];  // line_size + 1 bytes
};

LogManager* g_log = nullptr;

// Set while this thread holds the log mutex: a terminal that logs is refused
// instead of deadlocking.
thread_local bool t_in_log = false;

// guard_ takes the mutex before the constructor body sets the flag, and the destructor body clears
// the flag before guard_ unlocks, so the flag is set only while the mutex is held. g_log must not
// be null when one is constructed.
class LogLock {
 public:
  LogLock() { t_in_log = true; }
  ~LogLock() { t_in_log = false; }
  LogLock(const LogLock&) = delete;
  LogLock& operator=(const LogLock&) = delete;

 private:
  MutexGuard guard_{g_log->mutex};
};

// Linear search by exact name; the cast holds because both record types put their node first.
template <typename T>
T* find_named(UniListHead* head, const char* name) {
  for (UniListHead* n = head->next; n != head; n = n->next) {
    T* rec = reinterpret_cast<T*>(n);
    if (strcmp(rec->name, name) == 0) return rec;
  }
  return nullptr;
}

// Strips the directory using '/' first, then '\\': "src/a.c" gives "a.c". A negative result means
// no separator, and the whole path is returned.
const char* file_base_name(const char* path) {
  if (path == nullptr) return "Null";
  int pos = uni_str_rfind_char(path, 0, '/');
  if (pos < 0) pos = uni_str_rfind_char(path, 0, '\\');
  return pos < 0 ? path : path + pos + 1;
}

// Returns snprintf's result, which is the untruncated length and can exceed line_size;
// uni_log_print clamps it. A nonzero ms_flag adds milliseconds after the seconds.
int write_prefix(const char* label, uint32_t level, const char* file, int line) {
  const uint64_t now_ms = uni_time_get_posix_ms();
  UniTm tm{};
  uni_time_get_local_tm(static_cast<uint32_t>(now_ms / 1000), &tm);
  const char* base = file_base_name(file);
  if (g_log->ms_flag != 0) {
    return snprintf(g_log->line, g_log->line_size, "[%02d-%02d %02d:%02d:%02d:%d %s %s][%s:%d] ",
                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                    static_cast<int>(now_ms % 1000), label, kLevelNames[level], base, line);
  }
  return snprintf(g_log->line, g_log->line_size, "[%02d-%02d %02d:%02d:%02d-- %s %s][%s:%d] ",
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, label,
                  kLevelNames[level], base, line);
}

// Calls the terminals, newest first: all of them, or only "def_output" and
// "usr_output".
void call_terms(bool standard_only) {
  // Terminals are added at the head, so the newest runs first.
  for (UniListHead* n = g_log->terms.next; n != &g_log->terms; n = n->next) {
    auto* term = reinterpret_cast<LogOutputTerm*>(n);
    const bool standard = strcmp(term->name, kDefOutput) == 0 || strcmp(term->name, kUsrOutput) == 0;
    if (standard_only && !standard) continue;
    // usr_out takes precedence, and it also receives the manager's user file.
    if (term->usr_out != nullptr) {
      term->usr_out(g_log->line, g_log->usr_file);
    } else {
      term->out(g_log->line);
    }
  }
}

// A record with a Malloc copy of its name; null without memory.
template <typename T>
T* new_named(const char* name) {
  auto* rec = static_cast<T*>(Malloc(sizeof(T)));
  char* copy = uni_strdup(name);
  if (rec == nullptr || copy == nullptr) {
    Free(rec);
    Free(copy);
    return nullptr;
  }
  *rec = T{};
  rec->name = copy;
  return rec;
}

template <typename T>
void free_named(T* rec) {
  Free(rec->name);
  Free(rec);
}

// Applies set to the record of that name in the list, or adds a new record at
// the head. Allocation happens outside the log lock.
template <typename T, typename Set>
int put_named(UniListHead* list, const char* name, Set set) {
  // The record is allocated before the lock is taken, so Malloc never runs under the log mutex;
  // when the name already exists, the spare record is freed after the lock is released.
  T* fresh = new_named<T>(name);
  if (fresh == nullptr) return UNI_MALLOC_FAILED;
  {
    LogLock lock;
    if (T* rec = find_named<T>(list, name)) {
      set(rec);
    } else {
      set(fresh);
      uni_list_add_head(&fresh->node, list);
      // Cleared so the record now in the list is not freed below.
      fresh = nullptr;
    }
  }
  if (fresh != nullptr) free_named(fresh);
  return UNI_OK;
}

// Adds the terminal, or replaces the functions of the one with its name.
int put_term(const char* name, LogOutputFn out, LogUsrOutputFn usr_out) {
  if (g_log == nullptr || name == nullptr || (out == nullptr && usr_out == nullptr)) {
    return UNI_INVALID_PARM;
  }
  return put_named<LogOutputTerm>(&g_log->terms, name, [&](LogOutputTerm* term) {
    term->out = out;
    term->usr_out = usr_out;
  });
}

}  // namespace

// A second call only changes the level; the line size and output function of the first call stay.
int uni_log_create_manage(uint32_t level, int line_size, LogOutputFn def_output) {
  if (level > LOG_LEVEL_TRACE || line_size < kMinLineSize || def_output == nullptr) {
    return UNI_INVALID_PARM;
  }
  if (g_log != nullptr) return uni_log_set_level(level);
  // The flexible line member gets line_size + 1 bytes.
  auto* mgr = static_cast<LogManager*>(Malloc(static_cast<int>(sizeof(LogManager)) + line_size + 1));
  if (mgr == nullptr) return UNI_MALLOC_FAILED;
  mgr->level = level;
  uni_list_init(&mgr->modules);
  uni_list_init(&mgr->terms);
  mgr->usr_file = nullptr;
  mgr->line_size = static_cast<uint32_t>(line_size);
  // Milliseconds are shown in the prefix by default.
  mgr->ms_flag = 1;
  mgr->line[0] = '\0';
  auto* def = new_named<LogOutputTerm>(kDefOutput);
  if (def == nullptr) {
    Free(mgr);
    return UNI_MALLOC_FAILED;
  }
  def->out = def_output;
  const int rc = CreateMutexAndInit(&mgr->mutex);
  if (rc != UNI_OK) {
    free_named(def);
    Free(mgr);
    return rc;
  }
  // Published to g_log only after every part succeeded, so a failed create leaves no manager.
  uni_list_add_head(&def->node, &mgr->terms);
  g_log = mgr;
  return UNI_OK;
}

int uni_log_print(const char* module, uint32_t level, const char* file, int line,
                  const char* /*func*/, const char* fmt, ...) {
  if (g_log == nullptr) return UNI_INVALID_PARM;
  // A terminal that logs from inside call_terms gets UNI_COM_ERROR instead of locking the mutex it
  // already holds.
  if (t_in_log) return UNI_COM_ERROR;
  LogLock lock;
  if (level > LOG_LEVEL_TRACE) return UNI_INVALID_PARM;
  uint32_t limit = g_log->level;
  const char* label = kDefaultLabel;
  if (module != nullptr) {
    if (const auto* mod = find_named<LogModuleLevel>(&g_log->modules, module)) {
      limit = mod->level;
      label = mod->name;
    }
  }
  if (level > limit) return UNI_LOG_LEVEL_FILTERED;

  const int size = static_cast<int>(g_log->line_size);
  const int prefix = write_prefix(label, level, file, line);
  if (prefix <= 0) return UNI_LOG_FORMAT_FAILED;
  // Clamping traced with line_size 1024 and a 40-byte prefix: a 2000-byte text writes 983 bytes
  // plus NUL, so used is 1023; the check below then moves used to 1021, and CR LF NUL fill bytes
  // 1021 to 1023.
  int used = prefix < size - 1 ? prefix : size - 1;
  if (used < size - 1) {
    va_list ap;
    va_start(ap, fmt);
    const int text = vsnprintf(g_log->line + used, static_cast<size_t>(size - used), fmt, ap);
    va_end(ap);
    // An empty formatted text also counts as a failure.
    if (text <= 0) return UNI_LOG_FORMAT_FAILED;
    used += text < size - used - 1 ? text : size - used - 1;
  }
  if (used >= size - 2) used = size - 3;
  memcpy(g_log->line + used, "\r\n", 3);
  // Formatted lines go only to "def_output" and "usr_output"; raw text reaches every terminal.
  call_terms(true);
  return UNI_OK;
}

int uni_log_print_raw(const char* fmt, ...) {
  if (g_log == nullptr) return UNI_INVALID_PARM;
  if (t_in_log) return UNI_COM_ERROR;
  LogLock lock;
  va_list ap;
  va_start(ap, fmt);
  // Raw text gets no prefix and no CR LF, and is cut to line_size - 1 bytes.
  const int text = vsnprintf(g_log->line, g_log->line_size, fmt, ap);
  va_end(ap);
  if (text <= 0) return UNI_LOG_FORMAT_FAILED;
  call_terms(false);
  return UNI_OK;
}

int uni_log_set_level(uint32_t level) {
  if (g_log == nullptr || level > LOG_LEVEL_TRACE) return UNI_INVALID_PARM;
  LogLock lock;
  g_log->level = level;
  return UNI_OK;
}

int uni_log_get_level(uint32_t* out) {
  if (g_log == nullptr || out == nullptr) return UNI_INVALID_PARM;
  LogLock lock;
  *out = g_log->level;
  return UNI_OK;
}

int uni_log_add_output_term(const char* name, LogOutputFn fn) {
  if (fn == nullptr) return UNI_INVALID_PARM;
  return put_term(name, fn, nullptr);
}

int uni_log_set_usr_output(LogUsrOutputFn fn) {
  if (fn == nullptr) return UNI_INVALID_PARM;
  return put_term(kUsrOutput, nullptr, fn);
}

// An unknown name still returns UNI_OK; a match is unlinked under the lock and freed after it.
int uni_log_del_output_term(const char* name) {
  if (g_log == nullptr || name == nullptr) return UNI_INVALID_PARM;
  LogOutputTerm* term;
  {
    LogLock lock;
    term = find_named<LogOutputTerm>(&g_log->terms, name);
    if (term != nullptr) uni_list_del(&term->node);
  }
  if (term != nullptr) free_named(term);
  return UNI_OK;
}

int uni_log_set_usr_file(FILE* file) {
  if (g_log == nullptr) return UNI_INVALID_PARM;
  {
    LogLock lock;
    g_log->usr_file = file;
  }
  // Installs uni_usr_log_output as "usr_output", replacing any user function set before.
  return uni_log_set_usr_output(uni_usr_log_output);
}

int uni_log_set_ms_flag(int flag) {
  if (g_log == nullptr) return UNI_INVALID_PARM;
  LogLock lock;
  g_log->ms_flag = static_cast<uint32_t>(flag);
  return UNI_OK;
}

// An existing module only has its level updated, so adding twice is allowed.
int uni_log_add_module_level(const char* name, uint32_t level) {
  if (g_log == nullptr || name == nullptr || level > LOG_LEVEL_TRACE) return UNI_INVALID_PARM;
  return put_named<LogModuleLevel>(&g_log->modules, name, [&](LogModuleLevel* mod) { mod->level = level; });
}

// Unlike the add call, this never creates a module.
int uni_log_set_module_level(const char* name, uint32_t level) {
  if (g_log == nullptr || name == nullptr || level > LOG_LEVEL_TRACE) return UNI_INVALID_PARM;
  LogLock lock;
  auto* mod = find_named<LogModuleLevel>(&g_log->modules, name);
  if (mod == nullptr) return UNI_LOG_MODULE_NOT_FOUND;
  mod->level = level;
  return UNI_OK;
}

int uni_log_get_module_level(const char* name, uint32_t* out) {
  if (g_log == nullptr || name == nullptr || out == nullptr) return UNI_INVALID_PARM;
  LogLock lock;
  const auto* mod = find_named<LogModuleLevel>(&g_log->modules, name);
  if (mod == nullptr) return UNI_LOG_MODULE_NOT_FOUND;
  *out = mod->level;
  return UNI_OK;
}

int uni_log_del_module_level(const char* name) {
  if (g_log == nullptr || name == nullptr) return UNI_INVALID_PARM;
  LogModuleLevel* mod;
  {
    LogLock lock;
    mod = find_named<LogModuleLevel>(&g_log->modules, name);
    if (mod == nullptr) return UNI_LOG_MODULE_NOT_FOUND;
    uni_list_del(&mod->node);
  }
  free_named(mod);
  return UNI_OK;
}

// g_log is cleared first, so later log calls return UNI_INVALID_PARM; teardown runs without the
// lock.
void uni_log_release() {
  LogManager* mgr = g_log;
  if (mgr == nullptr) return;
  g_log = nullptr;
  while (!uni_list_empty(&mgr->modules)) {
    auto* mod = reinterpret_cast<LogModuleLevel*>(mgr->modules.next);
    uni_list_del(&mod->node);
    free_named(mod);
  }
  while (!uni_list_empty(&mgr->terms)) {
    auto* term = reinterpret_cast<LogOutputTerm*>(mgr->terms.next);
    uni_list_del(&term->node);
    free_named(term);
  }
  ReleaseMutex(mgr->mutex);
  Free(mgr);
}

void uni_log_output(const char* line) {
  printf("%s", line);
  fflush(stdout);
}

void uni_usr_log_output(const char* line, FILE* file) {
  // Does nothing until a file has been set.
  if (file == nullptr) return;
  fputs(line, file);
}

char* uni_log_mask_secret(const char* secret, char* out, size_t out_size) {
  if (out == nullptr || out_size == 0) return out;
  constexpr size_t kShownMinLen = 8;
  const size_t len = secret != nullptr ? strlen(secret) : 0;
  // Secrets of eight or more characters show their length and last four: "abcdefghij" gives
  // "len:10 ***ghij"; shorter ones show only the length.
  if (len >= kShownMinLen) {
    snprintf(out, out_size, "len:%zu ***%s", len, secret + len - 4);
  } else {
    snprintf(out, out_size, "len:%zu ***", len);
  }
  return out;
}
