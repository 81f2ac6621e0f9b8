#pragma once
// Event notifications: a camera event carried to the phone app. The contents
// (pictures, clips, audio) go as objects into the cloud's object storage, in the
// detect path of the storage configuration; then one raw DP names them: 115 the
// object list of a motion picture, 185 the event message of a generic event, 154
// the signed, time-limited GET URL of a doorbell picture (after an MQTT 43 press).
// Notifications are serialised by one process-wide mutex.
#include <cstdint>
#include <string>

#include "zubo_base/log_seq.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

// Event names, indexes of the event name table (the message's "cmd").
enum ipc_event_type_e : uint32_t {
  IPC_EVENT_MOTION = 0,
  IPC_EVENT_DOORBELL = 1,
  IPC_EVENT_DEV_LINK = 2,
  IPC_EVENT_PASSBY = 3,
  IPC_EVENT_LINGER = 4,
  IPC_EVENT_LEAVE_MSG = 5,
  IPC_EVENT_CONNECTED = 6,
  IPC_EVENT_UNCONNECTED = 7,
  IPC_EVENT_REFUSE = 8,
  IPC_EVENT_HUMAN = 9,
  IPC_EVENT_CAT = 10,
  IPC_EVENT_CAR = 11,
  IPC_EVENT_BABY_CRY = 12,
  IPC_EVENT_BANG = 13,
  IPC_EVENT_FACE = 14,
  IPC_EVENT_ANTIBREAK = 15,
  IPC_EVENT_RESERVED = 16,  // no name
  IPC_EVENT_IO_ALARM = 17,
  IPC_EVENT_LOW_BATTERY = 18,
  IPC_EVENT_DOORBELL_TO_154 = 19,
  IPC_EVENT_COVER = 20,
  IPC_EVENT_FULL_BATTERY = 21,
  IPC_EVENT_IO_ALARM_2 = 22,
};
inline constexpr uint32_t IPC_EVENT_COUNT = 23;
inline constexpr int IPC_EVENT_NAME_LEN = 32;
// The names by event type, then the two padding names ("power", "temperature").
extern const char g_ipc_event_names[IPC_EVENT_COUNT + 2][IPC_EVENT_NAME_LEN];

// Content types of a generic request.
enum ipc_content_type_e : uint32_t {
  IPC_CONTENT_MEDIA = 0,  // already encrypted clip, its key given
  IPC_CONTENT_JPEG = 1,
  IPC_CONTENT_PNG = 2,
  IPC_CONTENT_PCM = 3,    // already encrypted audio, its key given
};

inline constexpr uint32_t NOTIFY_PICTURE_MAX = 153600;  // motion pictures
inline constexpr uint8_t NOTIFY_DP_MOTION = 115;
inline constexpr uint8_t NOTIFY_DP_DOORBELL_URL = 154;
inline constexpr uint8_t NOTIFY_DP_EVENT = 185;

// Result codes besides -1, -2 and -3.
inline constexpr int NOTIFY_ERR_NOT_ALLOWED = -4;
inline constexpr int NOTIFY_ERR_CONFIG = -1100;
inline constexpr int NOTIFY_ERR_PUT = -1102;
inline constexpr int NOTIFY_ERR_PACK = -1103;

struct ipc_notification_content_t {
  const uint8_t* data;
  uint32_t size;
  char key[20];   // media and audio: the 16-character key they were encrypted with
  uint32_t type;  // ipc_content_type_e
};

// A generic notification with cnt contents.
struct ipc_notification_t {
  uint32_t cnt;
  uint32_t event_type;  // ipc_event_type_e
  const char* extra;    // JSON members without braces, or null
  char type_name[16];   // "image"
  char with_name[16];   // "resources"
  ipc_notification_content_t contents[];
};

// Padding object of a generic notification: kind 0 "power", 1 "temperature".
struct ipc_padding_entry_t {
  uint32_t kind;
  char value[16];
};
struct ipc_padding_list_t {
  int32_t cnt;
  ipc_padding_entry_t entries[];
};

int zubo_ipc_notify_generic(const ipc_notification_t* request);
// The request's extra members get a "padding" object; null list: as above.
int zubo_ipc_notify_generic_with_padding(ipc_notification_t* request, const ipc_padding_list_t* padding);
int zubo_ipc_notify_door_bell_press(const char* picture, int size, int pictureType);
int zubo_ipc_notify_door_bell_press_with_type(int kind, const char* picture, int size, int pictureType);
// Publish the end of a doorbell call ("cancel", "stop") as MQTT 308.
int zubo_ipc_door_bell_answer_cancel();
int zubo_ipc_door_bell_answer_stop();
// 1 once a storage configuration and its CA are in place.
int notification_config_inited();

// The uploaded files of one notification, built inside the module.
struct notification_message_t;
// Frees a message: 0; -1 for null.
int notification_message_free(notification_message_t* msg);

// Percent-encoding for URLs: letters, digits, "_.-~" stay, a space is %20, any other
// byte %XX. At most max source characters are encoded: -1 when src is longer, else 0.
// dst holds 3 * min(strlen(src), max) + 1 bytes and is always terminated.
int __url_percent_encode(char* dst, const char* src, int max);
// The same into a string, the whole text.
std::string notify_percent_encode(const std::string& text);
