/*
 * Declares the process-wide message module: cmmod_init creates it once together with the system
 * timer, the other calls forward to the mmod functions for that module, and cmmod_release tears it
 * down.
 */
#pragma once
// The common message module: the one process-wide message module, thread "cmmod".
#include "zubo_base/msg_queue.h"

int cmmod_init();
int cmmod_get_free_msgid(uint16_t* out);
int cmmod_reg_msgcb(uint16_t id, MsgCallback handler);
int cmmod_unreg_msgcb(uint16_t id);
int cmmod_post_msg(uint16_t id, void* data, uint32_t len);
int cmmod_post_msg_copy(uint16_t id, const void* data, uint32_t len);
int cmmod_post_urgent_msg(uint16_t id, void* data, uint32_t len);
int cmmod_cr_tm_msg_hand(TimerMsgCallback handler, void* data, TimerMsg** out);
int cmmod_start_tm_msg(TimerMsg* tm, uint32_t interval_ms, SysTimerType type);
int cmmod_stop_tm_msg(TimerMsg* tm);
int cmmod_release_tm_msg(TimerMsg* tm);
int cmmod_release();
