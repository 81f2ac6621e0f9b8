#pragma once
// Program start-up: the door station's threads, then the cloud side on its own thread.
#include <cstdint>

#include "src/Control/DeviceIdentity.h"

// The application's identity and environment, filled by IPC_APP_sdk_start.
struct IpcSdkEnvInfoRecord {
  char storagePath[65];  // the SDK's key/value store folder
  char upgradeFile[65];  // where a downloaded firmware image is written
  char sdPath[65];
  char productKey[17];
  char uuid[kUuidFieldSize];
  char authKey[kAuthKeyFieldSize];
  char fwVersion[23];
  int32_t maxP2pUsers;
};
extern IpcSdkEnvInfoRecord IpcSdkEnvInfo;

// 0 when md5sum ran and reported every installed file of the list OK, -1 otherwise.
int CheckApplicationMD5();
// Writes the firmware version file; 0 also when it cannot be created.
int WriteFwVersionFile();
// Identity, stream records, SDK init and start. 0 whatever the SDK returns.
int IPC_APP_sdk_start(int mode, const char* token);
// Starts "SdkStartThread": the SDK, the stored settings, then, once the cloud
// is online, the cloud services. It runs until the application threads stop.
int StartSdkThread();
void SdkStartThread();
// Start-up steps of main up to the SDK thread; -1 when the installed-file
// check failed (the program then exits with status 0).
int AppStartup();
