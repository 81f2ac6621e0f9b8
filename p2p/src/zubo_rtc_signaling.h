#pragma once
// Signalling of the sessions: incoming processing, outgoing routing and resends,
// local candidates, control-channel records and the connection log.
#include <cjson/cJSON.h>

struct rtc_ctx_t;
struct rtc_session_t;
struct ice_session_t;

// Signalling path codes.
enum {
  RTC_SIGNALING_PATH_MQTT = 1,
  RTC_SIGNALING_PATH_LAN = 2,
  RTC_SIGNALING_PATH_HTTP = 3,
  RTC_SIGNALING_PATH_RELAY = 4,
};

// Longest text that goes out as one control-channel record.
inline constexpr int RTC_CTRL_RECORD_TEXT_MAX = 4088;

// Processes one incoming message on the worker.
void ctx_process_signaling(rtc_ctx_t* ctx, cJSON* msg);
// Posts a "report" message of the session around msg (taken over) on the MQTT path.
void rtc_signaling_post_report(rtc_session_t* session, cJSON* msg);
// Resends every recorded outgoing message of the session.
void rtc_retransmit_signaling(rtc_session_t* session);
// Records the first arrival of a message of the session over the path.
void rtc_session_mark_path(rtc_session_t* session, int path);

// Builds a message of the session ("offer", "answer", "candidate", "disconnect")
// around msg (taken over), sends it and records it as outgoing.
void rtc_signaling_send_own(rtc_session_t* session, const char* type, cJSON* msg);
// Routes one outgoing text; retransmit 0 for its first sending.
void rtc_send_signaling(rtc_session_t* session, const char* text, int retransmit);
// The ICE agent's candidate callback.
void rtc_on_local_candidate(ice_session_t* ice, int status, const char* line);
// One signalling record read from the session's control channel.
void rtc_control_record_in(rtc_session_t* session, const char* text, int length);
// Builds the connection log and queues it for the log callback.
void ctx_session_upload_log_connection(rtc_session_t* session);
