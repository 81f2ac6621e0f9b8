/*
 * Resolves a region name to its bootstrap and MQTT endpoints through a fixed table, where "AZ"
 * stands in for a null or unknown name. http_gw_get_cloud_url calls the bootstrap API that fits
 * the activation state and passes the reply to take_endpoints, which writes the shared gw_ai
 * record of get_gw_cntl(). After activation, an API_OR_API_VERSION_WRONG reply skips the reply and
 * writes the bootstrap URL and the region's MQTT host directly. http_gw_set_default_url writes
 * fixed defaults without any network call.
 */
#include "zubo_iot_sdk/iot_endpoint.h"

#include <cstring>
#include <memory>

#include "zubo_adapter/uni_log.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/iot_cloud_api.h"
#include "zubo_iot_sdk/iot_httpc.h"
#include "zubo_middleware/tls/zubo_tls.h"
#include "zubo_base/json_owned.h"

namespace {

struct Region {
  const char* name;
  const char* bootstrap;
  const char* mqtt;  // null: "AZ"'s
};

// "AZ" first: the choice for every other region.
constexpr Region kRegions[] = {
    {"AZ", ZUBO_CLOUD_BOOTSTRAP_AZ, ZUBO_CLOUD_MQTT_AZ}, {"AY", ZUBO_CLOUD_BOOTSTRAP_AY, ZUBO_CLOUD_MQTT_AY},
    {"EU", ZUBO_CLOUD_BOOTSTRAP_EU, ZUBO_CLOUD_MQTT_EU}, {"UE", ZUBO_CLOUD_BOOTSTRAP_UE, nullptr},
    {"WE", ZUBO_CLOUD_BOOTSTRAP_WE, nullptr},
};

// A null or unmatched name, such as "XX", falls through to kRegions[0]; the null test sits inside
// the loop so strcmp never sees null.
const Region& region_of(const char* name) {
  for (const Region& r : kRegions) {
    if (name != nullptr && strcmp(name, r.name) == 0) return r;
  }
  return kRegions[0];
}

// The endpoint members of the bootstrap's answer and the gw_ai field of each.
struct UrlField {
  const char* member;
  // A pointer to an array member, so that one loop can reach all six URL fields of a GwAi.
  char (GwAi::*field)[GW_URL_LEN + 1];
};
constexpr UrlField kUrlFields[] = {
    {"httpUrl", &GwAi::h_url},    {"httpsUrl", &GwAi::hs_url}, {"httpsPSKUrl", &GwAi::hs_psk},
    {"mqttsUrl", &GwAi::mqs_url}, {"mqttUrl", &GwAi::mq_url},  {"mediaMqttUrl", &GwAi::mqm_url},
};

// size must be at least 1. strncpy leaves dst unterminated when src is longer, so the last byte is
// set here: with size 4, "abcdef" becomes "abc".
void copy_text(char* dst, size_t size, const char* src) {
  strncpy(dst, src, size - 1);
  dst[size - 1] = '\0';
}

// Copies the endpoints of result into gw_ai; gw_ai stays as it was when one is
// missing or does not fit.
int take_endpoints(const cJSON* result, bool activated) {
  // Every member is checked before the second loop writes any, so a reply missing only "mqttUrl"
  // leaves all six fields unchanged.
  for (const UrlField& f : kUrlFields) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(result, f.member);
    if (!cJSON_IsString(item) || strlen(item->valuestring) > GW_URL_LEN) {
      PR_ERR("get url config fail. elements not enough");
      return UNI_INVALID_PARM;
    }
  }
  GwAi& ai = get_gw_cntl()->gw_ai;
  for (const UrlField& f : kUrlFields) {
    const char* url = cJSON_GetObjectItemCaseSensitive(result, f.member)->valuestring;
    copy_text(ai.*f.field, GW_URL_LEN + 1, url);
    PR_DEBUG("%s:%s", f.member, url);
  }
  // The time zone is optional: a missing one keeps the old time_z, and one that is too long is
  // logged without failing the call.
  const cJSON* zone = cJSON_GetObjectItemCaseSensitive(result, "stdTimeZone");
  if (cJSON_IsString(zone)) {
    if (strlen(zone->valuestring) <= GW_TIME_Z_LEN) {
      copy_text(ai.time_z, sizeof(ai.time_z), zone->valuestring);
    } else {
      PR_ERR("stdTimeZone of %zu characters ignored", strlen(zone->valuestring));
    }
  }
  if (!activated) {
    // Cleared first, so a missing or too-long "dstIntervals" leaves s_time_z empty rather than
    // stale; after activation it is not touched.
    ai.s_time_z[0] = '\0';
    const cJSON* dst = cJSON_GetObjectItemCaseSensitive(result, "dstIntervals");
    char* printed = dst != nullptr ? cJSON_PrintUnformatted(dst) : nullptr;
    if (printed != nullptr && strlen(printed) <= GW_S_TIME_Z_LEN) copy_text(ai.s_time_z, sizeof(ai.s_time_z), printed);
    cJSON_free(printed);
  }
  return 0;
}

}  // namespace

const char* iot_region_bootstrap_url(const char* region) { return region_of(region).bootstrap; }

const char* iot_region_mqtt_host(const char* region) {
  const Region& r = region_of(region);
  return r.mqtt != nullptr ? r.mqtt : kRegions[0].mqtt;
}

int http_gw_get_cloud_url() {
  GwCntl* gw = get_gw_cntl();
  const char* region = gw->gw_wsm.region;
  const char* url = iot_region_bootstrap_url(region);
  zubo_tls_set_load_cert(1);
  // Before activation the device identifies itself with uuid, auth_key and the binding token;
  // after it, with its id and gw_ai.key.
  const bool activated = get_gw_wsm_stat() >= GW_ACTIVATED;
  cJSON* result = nullptr;
  int ret = 0;
  if (!activated) {
    ret = httpc_gw_get_urlcfg_v41(url, gw->gw_bi.uuid, gw->gw_bi.auth_key, region, gw->gw_wsm.token, &result);
  } else {
    ret = httpc_gw_region_cfg_get_v10(url, gw->gw_if.id, gw->gw_ai.key, region, &result);
    if (ret == IOT_HTTPC_ERR_API_WRONG) {
      PR_NOTICE("API NOT ONLINE. USE Default.. Region:%s", region);
      // Only hs_url and mqs_url are written on this path; the other endpoint fields keep their
      // values.
      copy_text(gw->gw_ai.hs_url, sizeof(gw->gw_ai.hs_url), url);
      copy_text(gw->gw_ai.mqs_url, sizeof(gw->gw_ai.mqs_url), iot_region_mqtt_host(region));
      return 0;
    }
  }
  // Created before the error check so that result is held on both the failure and the success
  // return.
  const Json owner(result);
  if (ret != 0) {
    PR_ERR("httpc_gw_get_urlcfg_v41/httpc_gw_region_cfg_get_v10 error:%d", ret);
    return ret;
  }
  return take_endpoints(result, activated);
}

int http_gw_set_default_url() {
  GwAi& ai = get_gw_cntl()->gw_ai;
  // Only h_url, mq_url and time_z change; hs_url and the MQTT-over-TLS fields are left as they
  // are.
  copy_text(ai.h_url, sizeof(ai.h_url), iot_region_bootstrap_url(ZUBO_CLOUD_DEFAULT_REGION));
  copy_text(ai.mq_url, sizeof(ai.mq_url), iot_region_mqtt_host(ZUBO_CLOUD_DEFAULT_REGION));
  copy_text(ai.time_z, sizeof(ai.time_z), "+08:00");
  return 0;
}
