#pragma once
// Shared by the modules of the host platform layer only.
#include <sys/statfs.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sim.h"

// Monotonic milliseconds (the same clock in every process).
uint64_t sim_now_ms();

// Creates ".board" and the board's default nodes once per board root.
void sim_prepare_board();

// "<board root>/.board/<name>".
std::string sim_state_path(std::string_view name);

// Whole-file read; write goes through a temporary file and a rename.
std::optional<std::string> sim_read_file(const std::string& host_path);
bool sim_write_file(const std::string& host_path, std::string_view data);

// Host path of a board path ("/x" or relative to the root); false when the path
// would leave the board root.
bool sim_host_path(std::string_view board_path, std::string* host_path);

// GPIO sysfs writes: true when the board path is a GPIO sysfs file (then *err is
// 0 or the errno of the write).
bool sim_gpio_write(std::string_view board_path, std::string_view text, int* err);

// Simulated devices behind plat_dev_ioctl.
int sim_hc595_ioctl(unsigned long request, void* arg);
int sim_sar_ioctl(unsigned long request, void* arg);
int sim_i2c_ioctl(int bus, unsigned long request, void* arg);

// I2C register models: register pointer handling lives in the bus.
uint8_t sim_decoder_read(uint8_t reg);
// The analog input at the decoder (what sim_set_decoder set): also what the
// host camera delivers.
SimDecoderInput sim_decoder_input();
void sim_decoder_write(uint8_t reg, uint8_t value);
uint8_t sim_rtc_read(uint8_t reg);
void sim_rtc_write(uint8_t reg, uint8_t value);

// SD card: mount point lookup for statfs, formatting for mkfs.vfat.
bool sim_card_statfs(std::string_view board_path, struct statfs* out);
int sim_card_format(std::string_view device);
