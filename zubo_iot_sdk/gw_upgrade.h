#pragma once
// Cloud side of firmware upgrades: the upgrade-info fetch and the silent check
// (their handlers are declared in gw_online_tasks.h), the one download job with
// its status reports, progress and keyed digest check, and the progress report.
#include <cstdint>

#include "zubo_iot_sdk/gw_online_tasks.h"
#include "zubo_iot_sdk/iot_types.h"

struct cJSON;

// One downloaded block of the image at its file offset; *remain := the bytes
// left unprocessed. 0 to go on.
using GwUgDataCb = int (*)(const FwUpgradeInfo* fw, uint32_t total_len, uint32_t offset, const uint8_t* data,
                           uint32_t len, uint32_t* remain, void* priv);
// Once at the end: 0 when the whole image arrived and its keyed digest matched,
// -1 for a digest that differs, else the download's error.
using GwUgFinishCb = void (*)(const FwUpgradeInfo* fw, int result, void* priv);
// Called before the application is told; *handled := 1 keeps it from being told.
using GwPreUpgradeCb = void (*)(int* handled, const FwUpgradeInfo* fw);

inline constexpr uint32_t GW_UG_DEF_BUF_SIZE = 15360;

// Upgrade status values of "zubo.device.upgrade.status.update".
inline constexpr int GW_UG_STAT_DOWNLOADING = 2;
inline constexpr int GW_UG_STAT_FAILED = 4;

// Starts the download job (sub_dev: a sub-device descriptor, always null here).
// progress_rept 1: the job publishes the percent itself every 2 s. buf_size 0:
// the default. -2 for a null info or callback, -1 while a job runs, -3 without
// memory, or the timer's or thread's failure.
int gw_upgrade_start(const void* sub_dev, const FwUpgradeInfo* fw, GwUgDataCb data_cb, void* priv,
                     GwUgFinishCb finish_cb, int progress_rept, uint32_t buf_size);
// Non-zero while a download job runs.
int gw_upgrade_running();
void gw_set_pre_upgrade_cb(GwPreUpgradeCb cb);
// Publishes the percent (protocol 16) with the cloud type of the SDK module type.
int zubo_iot_dev_upgd_progress_rept(uint32_t percent, const char* dev_id, uint8_t sdk_tp);

// The percent shown for offset of file_size bytes (at most 98).
uint32_t gw_upgrade_percent(uint32_t offset, uint32_t file_size);

// Fills ug from an upgrade-info result: "url" or, when given, "httpsUrl"; "size"
// a decimal text; "hmac" 64 upper-case hex characters; "version". tp is the
// cloud's firmware type. 0, or IOT_HTTPC_ERR_MEMBER for a missing or malformed member.
int gw_upgrade_info_fill(const cJSON* result, uint8_t cloud_tp, FwUpgradeInfo* ug);

// Re-arm periods of the silent check: offline, after an offered firmware and
// otherwise (5 s, 2 h, 6 h); tests shorten them.
struct GwFwCheckPeriods {
  uint32_t offline_ms;
  uint32_t offered_ms;
  uint32_t none_ms;
};
void gw_upgrade_set_check_periods(const GwFwCheckPeriods& periods);
