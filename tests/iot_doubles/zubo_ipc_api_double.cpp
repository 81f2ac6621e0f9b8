// Double of the camera SDK API's "notify" log sequence: made once, its ended lines
// posted to the online log service as the API does.
#include <cstring>
#include <mutex>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/cmmod.h"
#include "zubo_iot_sdk/log_serv.h"
#include "zubo_ipc_sdk/zubo_ipc_notify.h"

namespace {
std::mutex g_lock;
LogSeq* g_seq = nullptr;
}  // namespace

int notify_log_seq_init(LogSeq** seq) {
  std::lock_guard lock(g_lock);
  if (g_seq == nullptr) {
    const int ret = create_log_seq("notify", log_notify_err_log_seq_cb, &g_seq);
    if (ret != 0) return ret;
  }
  if (seq != nullptr) *seq = g_seq;
  return 0;
}

void log_notify_err_log_seq_cb(LogSeq* seq, uint32_t, uint32_t) {
  char* text = nullptr;
  make_log_seq_string(seq, &text);
  if (text == nullptr) {
    PR_ERR("err log is NULL");
    return;
  }
  if (cmmod_post_msg(log_serv_get_log_seq_msgid(), text, static_cast<uint32_t>(strlen(text) + 1)) != 0) Free(text);
}
