#pragma once
// Log sequences: the last steps of one procedure as coded entries in a ring of
// 10, closed by an ending entry and rendered as one short line.
#include <cstdint>

#include "zubo_adapter/uni_error.h"
#include "zubo_adapter/uni_thread.h"

enum LogSeqType : uint8_t {
  LOG_SEQ_NONE = 0,
  LOG_SEQ_INT = 1,     // s32
  LOG_SEQ_HEX = 2,     // u32
  LOG_SEQ_TIME = 3,    // u32 POSIX seconds
  LOG_SEQ_STRING = 4,  // up to 19 characters and NUL
};

inline constexpr int LOG_SEQ_NAME_MAX = 15;
inline constexpr int LOG_SEQ_STR_MAX = 20;
inline constexpr int LOG_SEQ_SLOTS = 10;
inline constexpr int LOG_SEQ_LINE_MAX = 241;
inline constexpr uint8_t LOG_SEQ_ID_NONE = 0xFF;

struct LogSeqEntry {
  uint8_t id;
  uint8_t type;  // LogSeqType
  uint8_t reserved[2];
  union {
    int32_t int_value;
    uint32_t hex_value;
    uint32_t time_value;
    char str_value[LOG_SEQ_STR_MAX];
  } value;
};
static_assert(sizeof(LogSeqEntry) == 24);

struct LogSeq;
// Runs without the sequence's lock after an ending entry.
using LogSeqEndCb = void (*)(LogSeq* seq, uint32_t end_time, uint32_t repeat_count);

enum LogSeqState : uint8_t { LOG_SEQ_EMPTY = 0, LOG_SEQ_RECORDING = 1, LOG_SEQ_ENDED = 2 };

struct LogSeq {
  char name[LOG_SEQ_NAME_MAX + 1];
  uint32_t end_time;
  MutexHandle mutex;
  LogSeqEndCb end_cb;
  uint32_t erc;  // times in a row the same ending entry ended the sequence
  LogSeqEntry last_err;  // id LOG_SEQ_ID_NONE: none yet
  uint8_t state;         // LogSeqState
  uint8_t next;          // next slot
  uint8_t count;         // entries held
  LogSeqEntry entries[LOG_SEQ_SLOTS];
};

int create_log_seq(const char* name, LogSeqEndCb end_cb, LogSeq** out);
void release_log_seq(LogSeq* seq);
int change_log_seq_name(LogSeq* seq, const char* name);
int reset_log_seq(LogSeq* seq);
int insert_log_seq(LogSeq* seq, const LogSeqEntry* entry);
int insert_err_log_seq(LogSeq* seq, const LogSeqEntry* entry);
// The rendered line in a Malloc buffer that the caller frees with Free.
int make_log_seq_string(LogSeq* seq, char** out);
