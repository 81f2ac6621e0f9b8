#pragma once
// Program start-up: the door station's threads, then the cloud side on its own thread.

// 0 when every installed file matches its recorded MD5, -1 otherwise.
int CheckApplicationMD5();
// Writes the firmware version file; 0 also when it cannot be created.
int WriteFwVersionFile();
// Identity, stream records, SDK init and start. 0 whatever the SDK returns.
int IPC_APP_sdk_start(int mode, const char* token);
int StartSdkThread();
// Start-up steps of main up to the SDK thread; -1 when the installed-file
// check failed (the program then exits with status 0).
int AppStartup();
