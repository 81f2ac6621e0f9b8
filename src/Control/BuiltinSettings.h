#pragma once
// Built-in settings of the door station: file locations, defaults, and the
// provisioning key material of the identity file. Keep every such constant here.
#include <cstdint>

// DES-CBC key and IV of "/DeviceInfo/device.bin" (provisioning data shipped with
// the identity files).
inline constexpr uint8_t kDeviceFileDesKey[8] = {0x5A, 0x75, 0x62, 0x6F, 0x44, 0x72, 0x53, 0x74};
inline constexpr char kDeviceFileDesIv[9] = "zbdoorst";

// Identity files, in order of preference, and the built-in identity used when
// neither gives a valid value. The product key is always the built-in one.
// Placeholders: the real values are provisioning data, never shared in source.
inline constexpr const char* kDeviceConfPath = "/DeviceInfo/device.conf";
inline constexpr const char* kDeviceBinPath = "/DeviceInfo/device.bin";
inline constexpr const char* kBuiltinProductKey = "placeholderpk000";  // 16 lower-case letters and digits
inline constexpr const char* kBuiltinUuid = "zubo0000000000000000";    // maker word and 16 hex digits
inline constexpr const char* kBuiltinAuthKey = "PLACEHOLDERAUTHKEY00000000000000";  // 32 letters and digits

// Firmware version of this program, and the file it is published in.
inline constexpr const char* kFirmwareVersion = "1.2.11";
inline constexpr const char* kFwVersionPath = "/etc/Fw.conf";

// Installed files and their MD5 sums, checked with "md5sum -c" at start.
inline constexpr const char* kInstalledMd5ListPath = "/customer/ApplicantMD5";

// Locations handed to the camera SDK.
inline constexpr const char* kSdkStoragePath = "/DeviceInfo/zubo/";
inline constexpr const char* kUpgradeFilePath = "/dev/QX410KP_APP.bin";
inline constexpr const char* kSdCardPath = "/mnt/sdcard/";
inline constexpr int kMaxP2pUsers = 6;

// One file per user setting in this folder.
inline constexpr const char* kSettingsDir = "/DeviceInfo/zubo.cfgs";

inline constexpr const char* kPushInfoPath = "/DeviceInfo/PushInfo.conf";
inline constexpr int kDefaultPushDelay = 100;  // 10 ms ticks

inline constexpr const char* kChannelConfPath = "/DeviceInfo/Channel.conf";
inline constexpr const char* kDefaultChannelNames[2] = {"Door 1", "Door 2"};

// The time-stamp OSD is on until the user switches it off.
inline constexpr int kDefaultWatermarkOnOff = 1;
