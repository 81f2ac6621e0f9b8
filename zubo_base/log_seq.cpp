// Log sequences.
#include "zubo_base/log_seq.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/uni_time.h"

namespace {

// Fixed piece printed after the name in every rendered line.
constexpr const char* kVersionPiece = "30.01";
constexpr const char* kSeparator = " | ";

// The values equal LOG_SEQ_RECORDING and LOG_SEQ_ENDED, so insert_entry stores the kind directly
// as the sequence state.
enum class EntryKind { normal = 1, ending = 2 };

// Longer names would overflow the 16-byte name field in strcpy; the limit excludes the NUL.
bool name_fits(const char* name) {
  const size_t len = strlen(name);
  if (len <= LOG_SEQ_NAME_MAX) return true;
  PR_ERR("strlen(ls_name):%d is too long,the max len is %d", static_cast<int>(len), LOG_SEQ_NAME_MAX);
  return false;
}

// Appends printf-formatted text; false when formatting failed.
__attribute__((format(printf, 2, 3))) bool append(std::string& out, const char* fmt, ...) {
  char piece[64];
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf returns the untruncated length, so a result of 64 or more is cut to the 63
  // characters actually written.
  const int n = vsnprintf(piece, sizeof(piece), fmt, ap);
  va_end(ap);
  if (n < 0) return false;
  out.append(piece, static_cast<size_t>(n) < sizeof(piece) ? static_cast<size_t>(n) : sizeof(piece) - 1);
  return true;
}

bool append_time(std::string& out, uint32_t seconds) {
  UniTm tm{};
  // The year is left out; the month is printed as tm_mon + 1.
  uni_gmtime(seconds, &tm);
  return append(out, "%02d-%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
}

bool append_entry(std::string& out, const LogSeqEntry& e) {
  switch (e.type) {
    case LOG_SEQ_INT:
      return append(out, "%d:%d", e.id, e.value.int_value);
    case LOG_SEQ_HEX:
      return append(out, "%d:0x%x", e.id, e.value.hex_value);
    case LOG_SEQ_TIME:
      return append(out, "%d:", e.id) && append_time(out, e.value.time_value);
    case LOG_SEQ_STRING:
      // The precision caps the string at 19 characters even if str_value holds no NUL.
      return append(out, "%d:%.*s", e.id, LOG_SEQ_STR_MAX - 1, e.value.str_value);
    default:
      return append(out, "%d", e.id);
  }
}

// Renders the sequence; the sequence lock is held. Returns 0 or -1 after logging
// which piece failed.
int render(const LogSeq* seq, std::string& out) {
  out = seq->name;
  out += kSeparator;
  out += kVersionPiece;
  // These two names skip the time and repeat-count pieces, giving for example "ap_cfg | 30.01 |
  // [1:5 | 2]".
  if (strcmp(seq->name, "ap_cfg") != 0 && strcmp(seq->name, "smt_cfg") != 0) {
    out += kSeparator;
    if (!append_time(out, seq->end_time)) {
      PR_ERR("make log \"seq time\" error");
      return UNI_COM_ERROR;
    }
    out += kSeparator;
    if (!append(out, "erc:%d", static_cast<int>(seq->erc))) {
      PR_ERR("make log seq \"error repeat count\" error");
      return UNI_COM_ERROR;
    }
  }
  out += kSeparator;
  out += "[";
  // Oldest first, the ending entry (at the next slot) last.
  const int first = seq->count < LOG_SEQ_SLOTS ? 0 : seq->next + 1;
  const int n = seq->count < LOG_SEQ_SLOTS ? seq->next + 1 : LOG_SEQ_SLOTS;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += kSeparator;
    if (!append_entry(out, seq->entries[(first + i) % LOG_SEQ_SLOTS])) {
      PR_ERR("call sprintf error");
      return UNI_COM_ERROR;
    }
  }
  out += "]";
  return UNI_OK;
}

int insert_entry(LogSeq* seq, const LogSeqEntry* entry, EntryKind kind) {
  UNI_LOG(nullptr, LOG_LEVEL_TRACE, "seq: %d", entry->id);
  LogSeqEndCb cb = nullptr;
  uint32_t end_time = 0;
  uint32_t erc = 0;
  {
    MutexGuard lock(seq->mutex);
    // After an ending entry nothing is added until reset_log_seq.
    if (seq->state == LOG_SEQ_ENDED) return UNI_LOG_SEQ_ENDED;
    // The slot before next holds the newest entry; with next 0 that is slot 9. It is only read
    // when count is above 0.
    LogSeqEntry& last = seq->entries[(seq->next + LOG_SEQ_SLOTS - 1) % LOG_SEQ_SLOTS];
    // Ending entries never merge, so a repeated failure still closes the sequence.
    if (kind == EntryKind::normal && seq->count > 0 && last.id == entry->id && last.type == entry->type) {
      last.value = entry->value;  // the same step again: keep its latest value
      return UNI_OK;
    }
    seq->state = static_cast<uint8_t>(kind);
    // When the ring is full, next points at the oldest entry, which is overwritten while count
    // stays 10.
    seq->entries[seq->next] = *entry;
    if (seq->count < LOG_SEQ_SLOTS) ++seq->count;
    // An ending entry does not advance next, so render finds it at next.
    if (kind == EntryKind::normal) {
      seq->next = static_cast<uint8_t>((seq->next + 1) % LOG_SEQ_SLOTS);
      return UNI_OK;
    }
    seq->end_time = uni_time_get_posix();
    // memcmp covers all 24 bytes, reserved and unused union bytes included; erc is 0 for the first
    // ending and 1 for a second identical one in a row.
    if (seq->last_err.id == LOG_SEQ_ID_NONE || memcmp(&seq->last_err, entry, sizeof(*entry)) != 0) {
      seq->erc = 0;
      seq->last_err = *entry;
    } else {
      ++seq->erc;
    }
    cb = seq->end_cb;
    end_time = seq->end_time;
    erc = seq->erc;
  }
  // Called after the guard is released, with values copied under it.
  if (cb != nullptr) cb(seq, end_time, erc);
  return UNI_OK;
}

}  // namespace

int create_log_seq(const char* name, LogSeqEndCb end_cb, LogSeq** out) {
  if (name == nullptr || out == nullptr || !name_fits(name)) return UNI_INVALID_PARM;
  auto* seq = static_cast<LogSeq*>(Malloc(sizeof(LogSeq)));
  if (seq == nullptr) return UNI_MALLOC_FAILED;
  memset(seq, 0, sizeof(*seq));
  const int rc = CreateMutexAndInit(&seq->mutex);
  if (rc != UNI_OK) {
    Free(seq);
    return rc;
  }
  strcpy(seq->name, name);
  seq->end_cb = end_cb;
  // Id 0 is a valid id, so this marker keeps the first ending entry from counting as a repeat.
  seq->last_err.id = LOG_SEQ_ID_NONE;
  *out = seq;
  return UNI_OK;
}

void release_log_seq(LogSeq* seq) {
  if (seq == nullptr) return;
  ReleaseMutex(seq->mutex);
  Free(seq);
}

int change_log_seq_name(LogSeq* seq, const char* name) {
  if (seq == nullptr || name == nullptr) return UNI_INVALID_PARM;
  if (strlen(name) > LOG_SEQ_NAME_MAX) {
    PR_ERR("%s is too long", name);
    return UNI_INVALID_PARM;
  }
  MutexGuard lock(seq->mutex);
  strcpy(seq->name, name);
  return UNI_OK;
}

int reset_log_seq(LogSeq* seq) {
  if (seq == nullptr) return UNI_INVALID_PARM;
  MutexGuard lock(seq->mutex);
  // erc and last_err survive, so repeats are counted across resets; the name and callback stay
  // too.
  seq->end_time = 0;
  seq->next = 0;
  seq->count = 0;
  seq->state = LOG_SEQ_EMPTY;
  memset(seq->entries, 0, sizeof(seq->entries));  // nothing from before the reset is reused
  return UNI_OK;
}

int insert_log_seq(LogSeq* seq, const LogSeqEntry* entry) {
  if (seq == nullptr || entry == nullptr) return UNI_INVALID_PARM;
  return insert_entry(seq, entry, EntryKind::normal);
}

int insert_err_log_seq(LogSeq* seq, const LogSeqEntry* entry) {
  if (seq == nullptr || entry == nullptr) return UNI_INVALID_PARM;
  return insert_entry(seq, entry, EntryKind::ending);
}

int make_log_seq_string(LogSeq* seq, char** out) {
  if (seq == nullptr || out == nullptr) return UNI_INVALID_PARM;
  std::string line;
  {
    MutexGuard lock(seq->mutex);
    // Only a sequence closed by an ending entry can be rendered.
    if (seq->state != LOG_SEQ_ENDED) return UNI_LOG_SEQ_NOT_ENDED;
    const int rc = render(seq, line);
    if (rc != UNI_OK) return rc;
  }
  // Truncation happens after rendering, so a long line loses its tail, closing bracket included.
  if (line.size() > LOG_SEQ_LINE_MAX) line.resize(LOG_SEQ_LINE_MAX);
  auto* text = static_cast<char*>(Malloc(static_cast<int>(line.size() + 1)));
  if (text == nullptr) return UNI_MALLOC_FAILED;
  memcpy(text, line.c_str(), line.size() + 1);
  *out = text;
  return UNI_OK;
}
