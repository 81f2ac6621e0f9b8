#pragma once
// Built-in settings of the door station: file locations, defaults, and the
// provisioning key material of the identity file. Keep every such constant here.
#include <cstdint>

// DES-CBC key and IV of "/DeviceInfo/device.bin" (provisioning data shipped with
// the identity files).
inline constexpr uint8_t kDeviceFileDesKey[8] = {0x5A, 0x75, 0x62, 0x6F, 0x44, 0x72, 0x53, 0x74};
inline constexpr char kDeviceFileDesIv[9] = "zbdoorst";

// One file per user setting in this folder.
inline constexpr const char* kSettingsDir = "/DeviceInfo/zubo.cfgs";

inline constexpr const char* kPushInfoPath = "/DeviceInfo/PushInfo.conf";
inline constexpr int kDefaultPushDelay = 100;  // 10 ms ticks

inline constexpr const char* kChannelConfPath = "/DeviceInfo/Channel.conf";
inline constexpr const char* kDefaultChannelNames[2] = {"Door 1", "Door 2"};

// The time-stamp OSD is on until the user switches it off.
inline constexpr int kDefaultWatermarkOnOff = 1;
