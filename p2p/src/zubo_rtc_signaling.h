#pragma once
// Signalling processing entry points used by the context.
#include <cjson/cJSON.h>

struct rtc_ctx_t;
struct rtc_session_t;

// Signalling path codes.
enum {
  RTC_SIGNALING_PATH_MQTT = 1,
  RTC_SIGNALING_PATH_LAN = 2,
  RTC_SIGNALING_PATH_HTTP = 3,
  RTC_SIGNALING_PATH_RELAY = 4,
};

// Processes one incoming message on the worker.
void ctx_process_signaling(rtc_ctx_t* ctx, cJSON* msg);
// Resends every recorded outgoing message of the session.
void rtc_retransmit_signaling(rtc_session_t* session);
// Records the first arrival of a message of the session over the path.
void rtc_session_mark_path(rtc_session_t* session, int path);
