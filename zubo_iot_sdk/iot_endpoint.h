#pragma once
// The cloud endpoints of gw_ai: the region bootstrap that fills them from the
// cloud, its fall-back to the build's defaults, and the fixed endpoints used
// after AirKiss provisioning.

// The bootstrap endpoint of a region; "AZ"'s for a region outside the five.
const char* iot_region_bootstrap_url(const char* region);
// The default MQTT host of a region: "AY", "AZ" and "EU" have their own, every
// other region takes "AZ"'s.
const char* iot_region_mqtt_host(const char* region);

// Asks the region's bootstrap endpoint for the endpoints and writes them into
// gw_ai (not stored). 0 or a negative code; gw_ai is left as it was on failure.
int http_gw_get_cloud_url();
// h_url, mq_url and time_z of the fixed default region; 0.
int http_gw_set_default_url();
