// The common message module: one process-wide message module and its thread.
#include "zubo_base/cmmod.h"

#include <mutex>

namespace {

constexpr ThrdParam kCmmodThrd{4096, 4, "cmmod"};

std::mutex g_init_mutex;
MsgModule* g_cmmod = nullptr;

}  // namespace

int cmmod_init() {
  // Serialised with cmmod_release; once the module exists, a further call returns UNI_OK without
  // touching it.
  std::lock_guard lock(g_init_mutex);
  if (g_cmmod != nullptr) return UNI_OK;
  // The system timer is set up before the module, and a timer failure returns before any module is
  // created.
  const int rc = system_timer_init();
  if (rc != UNI_OK) return rc;
  return mmod_create(&g_cmmod, nullptr, nullptr, &kCmmodThrd);
}

// The forwarders read g_cmmod without g_init_mutex, so they rely on cmmod_init having finished
// first.
int cmmod_get_free_msgid(uint16_t* out) { return mmod_get_free_msgid(g_cmmod, out); }

int cmmod_reg_msgcb(uint16_t id, MsgCallback handler) { return mmod_reg_msgcb(g_cmmod, id, handler); }

int cmmod_unreg_msgcb(uint16_t id) { return mmod_unreg_msgcb(g_cmmod, id); }

int cmmod_post_msg(uint16_t id, void* data, uint32_t len) {
  return mmod_post_msg(g_cmmod, id, data, len);
}

int cmmod_post_msg_copy(uint16_t id, const void* data, uint32_t len) {
  return mmod_post_msg_copy(g_cmmod, id, data, len);
}

int cmmod_post_urgent_msg(uint16_t id, void* data, uint32_t len) {
  return mmod_post_urgent_msg(g_cmmod, id, data, len);
}

int cmmod_cr_tm_msg_hand(TimerMsgCallback handler, void* data, TimerMsg** out) {
  // mmod_cr_tm_msg_hand takes data before the handler.
  return mmod_cr_tm_msg_hand(g_cmmod, data, handler, out);
}

int cmmod_start_tm_msg(TimerMsg* tm, uint32_t interval_ms, SysTimerType type) {
  return mmod_start_tm_msg(g_cmmod, tm, interval_ms, type);
}

int cmmod_stop_tm_msg(TimerMsg* tm) { return mmod_stop_tm_msg(g_cmmod, tm); }

int cmmod_release_tm_msg(TimerMsg* tm) { return mmod_release_tm_msg(g_cmmod, tm); }

int cmmod_release() {
  std::lock_guard lock(g_init_mutex);
  if (g_cmmod == nullptr) return UNI_OK;
  const int rc = mmod_release(g_cmmod);
  // Cleared only on success, so a failed release keeps the module for a retry, and a later init
  // creates a fresh one.
  if (rc == UNI_OK) g_cmmod = nullptr;
  return rc;
}
