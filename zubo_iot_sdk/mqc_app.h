#pragma once
// MQTT application layer: the device's cloud command channel.

// True while the cloud MQTT connection is online.
bool mqc_get_alive();
