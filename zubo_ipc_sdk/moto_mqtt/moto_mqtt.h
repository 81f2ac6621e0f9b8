#pragma once
// Module channel: camera modules exchange JSON messages with cloud-side modules
// over the cloud MQTT connection. Incoming module messages arrive as protocol 312
// and go, by their "msg"."mode" text, to one of two registered modules; outgoing
// ones are published to "/av/moto/<module id>/d/<device id>". Users reach the
// channel only through the operation table of GetMotoMqttInstance.
#include <cstdint>
#include <mutex>

struct cJSON;

inline constexpr int MOTO_MODULE_SLOTS = 2;
inline constexpr int MOTO_NAME_MAX = 15;  // characters of a module name
inline constexpr int MOTO_ID_MAX = 16;    // characters of a cloud-side module id

// A module's receiver: the whole message object (it does not free it).
using MotoMsgCb = int (*)(cJSON* msg);

struct moto_mqtt_t;

struct MotoMqttOps {
  // 0: the channel is ready.
  int (*MotoMqttCheck)(moto_mqtt_t* moto);
  // Subscribes "/av/d/<device id>". 0; -1 without the device record; else the
  // subscription's code.
  int (*MotoMqttBookTopicForce)();
  // Publishes msg under protocol to the module's topic: the publication's result;
  // -2 for a module id over MOTO_ID_MAX characters or a null argument.
  int (*MotoPublishMqttMsg)(const char* moto_id, int protocol, const char* msg);
  // Registers a module: 0 (also when the name is registered already: its first
  // callback stays); -1 both slots taken; -2 null or over-long name, null callback.
  int (*MotoModuleRegist)(const char* name, MotoMsgCb cb);
};

struct MotoModule {
  char name[MOTO_NAME_MAX + 1];  // empty: free
  MotoMsgCb cb;
};

struct moto_mqtt_t {
  int32_t inited;
  int32_t topic_booked;
  char dev_id[26];
  char topic[64];
  MotoModule modules[MOTO_MODULE_SLOTS];
  MotoMqttOps ops;
  std::mutex mutex;  // guards everything above
};

// The channel (never null), made on first use; installs MotoMqttMessage as the
// protocol 312 target.
moto_mqtt_t* GetMotoMqttInstance();
// Routes one incoming module message (the protocol 312 target; same is msg again).
void MotoMqttMessage(cJSON* msg, cJSON* same);
