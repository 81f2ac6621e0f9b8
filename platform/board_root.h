#pragma once
// Board file system: every absolute device path ("/DeviceInfo/...", "/dev/...",
// "/sys/class/gpio/...", "/mnt/sdcard/...") goes through plat_path(). On the board
// it returns the path unchanged; on the host it is placed below the board root,
// which is the working directory at start (tests set it with plat_set_board_root).
// Device nodes and GPIO sysfs files are opened with plat_dev_open (platform/device.h)
// so that the simulated board sees their use.
#include <cstdio>
#include <string>
#include <string_view>

std::string plat_path(std::string_view path);

// Current board root ("" on the board itself).
std::string plat_board_root();

// Test-only: place the board root elsewhere. Creates the folder when missing.
void plat_set_board_root(const std::string& root);

// fopen()/open() of a board path.
FILE* plat_fopen(const char* path, const char* mode);
int plat_open_file(const char* path, int flags, int mode = 0644);
