#pragma once
// MQTT application layer: the device's cloud command channel.

// True while the cloud MQTT connection is online.
bool mqc_get_alive();

// Starts the cloud MQTT connection of an activated device; time_check is the
// time-check switch. 0 or a negative code.
int mqc_app_init(int time_check);
