#pragma once
// Device reset and unbinding: the common path of unactivate and unregister, the
// choice of the next provisioning method and the application's reset types.
#include <cstdint>

#include "zubo_base/msg_queue.h"

void __gw_unregister_cb(MsgData* msg);
void __gw_unactive_cb(MsgData* msg);
void __wf_reset_cb(MsgData* msg);
// new_stat 0 (unregister) or 1 (unactivate); tp 1 when the cloud asked.
int __gw_reset(uint8_t tp, uint8_t new_stat);
// Sets the next provisioning method in gw_wsm (not stored).
int __wf_reset(uint8_t selector, bool remote);
// The selector of a start mode.
uint8_t gw_reset_selector(uint8_t start_mode);
int zubo_iot_wf_gw_unactive();
int iot_wf_gw_unactive_custom_mode(int mode);
