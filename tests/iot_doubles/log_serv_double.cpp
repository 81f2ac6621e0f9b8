// Double of the online log service: the end callback of error sequences that the
// HTTP request interface registers; the tests here read no sequence ends.
#include "zubo_middleware/httpc/http_inf.h"

void log_serv_handle_err_log_seq_cb(LogSeq*, uint32_t, uint32_t) {}
