// The checks every provisioning fuzz target makes on a handed-over result:
// lengths within their fields, texts NUL-terminated at their lengths, no SSID
// or password cut by a zero byte.
#pragma once
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "zubo_iot_sdk/wf_nw_cfg.h"

namespace fuzz {

inline void check_result(int type, const WfNwCfgResult* r) {
  check(r != nullptr, "finish without a result");
  check(type >= WF_NW_CFG_EZ && type <= WF_NW_CFG_AIRKISS, "finish with an unknown decoder type");
  check(r->s_len >= 1 && r->s_len <= 32, "SSID length out of 1..32");
  check(r->p_len <= 64, "password length over 64");
  check(r->t_len <= 16, "token length over 16");
  check(strnlen(r->ssid, sizeof r->ssid) == r->s_len, "SSID length differs from its text");
  check(strnlen(r->passwd, sizeof r->passwd) == r->p_len, "password length differs from its text");
  check(r->ssid[32] == 0 && r->passwd[64] == 0 && r->token[16] == 0, "text not terminated");
}

}  // namespace fuzz
