#pragma once
// Signalling over the cloud MQTT broker as the device's MQTT layer carries it: each
// text is the "data" of a protocol-302 envelope in a binary frame under the device's
// local key. The device side takes the device's command topic and publishes on its
// report topic; the phone side, standing where the cloud is, does the reverse.
#include <cstdint>
#include <string>

struct BrokerLinkOptions {
  std::string host;
  uint16_t port = 0;
  std::string user, pass;  // the broker login
  std::string local_key;   // 16 characters
  std::string client_id;
  std::string device_id;   // whose topics carry the call
  bool device_side = false;
};

// Incoming signalling text (NUL-terminated, length without the NUL).
using BrokerDeliverFn = void (*)(const char* text, int length);

// Connects and subscribes; true once online (gives up after 10 s).
bool broker_link_start(const BrokerLinkOptions& o, BrokerDeliverFn deliver);
// Publishes one signalling text; 0 or the publisher's code.
int broker_link_send(const char* text, int length);
void broker_link_stop();
