// The "stream_stg" log sequence of the stream storage.
#include <atomic>
#include <cstring>
#include <mutex>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/log_seq.h"
#include "zubo_iot_sdk/log_serv.h"
#include "zubo_ipc_sdk/stream_storage/ss_internal.h"

namespace {

std::atomic<LogSeq*> s_seq{nullptr};
// The monitor, the writer and the callers of the API write the one sequence: an
// ending and its reset go together, else an entry or ending another thread writes
// in between finds the sequence ended and is lost.
std::mutex s_write;

void log_ss_err_log_seq_cb(LogSeq* seq, uint32_t, uint32_t) { log_serv_post_log_seq(seq); }

LogSeqEntry int_entry(uint8_t id, int32_t value) {
  LogSeqEntry e{};
  e.id = id;
  e.type = LOG_SEQ_INT;
  e.value.int_value = value;
  return e;
}

LogSeqEntry text_entry(uint8_t id, const char* text) {
  LogSeqEntry e{};
  e.id = id;
  e.type = LOG_SEQ_STRING;
  strncpy(e.value.str_value, text, LOG_SEQ_STR_MAX - 1);
  return e;
}

void insert(const LogSeqEntry& e) {
  std::lock_guard lock(s_write);
  if (LogSeq* seq = s_seq.load()) insert_log_seq(seq, &e);
}

void insert_end(const LogSeqEntry& e) {
  std::lock_guard lock(s_write);
  LogSeq* seq = s_seq.load();
  if (seq == nullptr) return;
  insert_err_log_seq(seq, &e);
  reset_log_seq(seq);
}

}  // namespace

void __ss_log_seq_init() {
  if (s_seq.load() != nullptr) return;
  LogSeq* seq = nullptr;
  if (const int rc = create_log_seq("stream_stg", log_ss_err_log_seq_cb, &seq); rc != 0) {
    PR_ERR("create log seq failed %d", rc);
    return;
  }
  s_seq.store(seq);
}

void __ss_log_seq_release() {
  std::lock_guard lock(s_write);
  if (LogSeq* seq = s_seq.exchange(nullptr)) release_log_seq(seq);
}

void ss_log_int(uint8_t id, int32_t value) { insert(int_entry(id, value)); }
void ss_log_text(uint8_t id, const char* text) { insert(text_entry(id, text)); }
void ss_log_end_int(uint8_t id, int32_t value) { insert_end(int_entry(id, value)); }
void ss_log_end_text(uint8_t id, const char* text) { insert_end(text_entry(id, text)); }
