#pragma once
// Host only: controls of the simulated board for tests and tools/board.
// The simulated state lives in files under "<board root>/.board/", so a test and
// another process (tools/board, the unit) share it. Every change is recorded in
// the event log (platform/event_log.h).
//
// Board model:
// - GPIO: "/sys/class/gpio/gpioN/{direction,value}" appear when N is written to
//   "/sys/class/gpio/export"; a new line is an input at its idle level (line 66,
//   the set-up key, idles high; every other line low).
// - SAR ADC "/dev/sar": value per channel (door buttons on channel 2), 0 when idle.
// - I2C bus 1: analog video decoder at 0x5C and PCF8563 clock at 0x51; bus 0 is
//   empty. A transfer to an absent address fails with ENXIO.
//   Decoder: register 0xFF selects the page (0-7); page 0 register 0x00 is the
//   detection status, built from the simulated input: standard in bits 6-7,
//   frame-rate code in bits 4-5, lock in bit 3, resolution in bits 0-2; every
//   other register reads back what was written (0 at power-on).
//   Clock: registers 2-8 in BCD (month bit 7 set for the 1900s), running from the
//   host's calendar clock plus an offset kept in ".board/rtc"; register 0 bit 5
//   stops it while set.
// - Door bus: SIM_DOOR_BUS_PATH is a symbolic link to the slave side of a
//   pseudo-terminal whose master side is the simulated indoor station.
// - Ethernet link of eth0: plugged in by default.
// - SD card: "/dev/mmcblk0" and "/dev/mmcblk0p1" exist while a card is inserted
//   (the default); its files live in ".board/sdcard", which a mount of the card
//   (type "vfat" or "auto") shows at the mount point, hiding the folder's own
//   files until the umount. The mount table is "/proc/mounts".
// - The board's folders "/etc", "/tmp", "/mnt", "/customer", "/DeviceInfo" exist.
// - Commands: see platform/command.h; answers may be scripted below.
//
// Event texts by source: gpio "export N", "N direction out", "N value 1",
// "N input 0"; hc595 "init 2f 2d 2c", "write 28"; adc "init", "ch2 set 500 for
// 300 ms", "ch2 read 500" (each change seen by a read); i2c "i2c-1 0x5c p0
// 0x14=0x01", "i2c-1 0x51 0x02=0x30", "decoder lock 1 res 2 std 0 rate 0";
// serial "station ready /dev/pts/N", "station rx 02 ..", "station tx 02 ..";
// link "eth0 up"; clock "set SECONDS.MICROS"; mount "mount SRC DIR TYPE",
// "umount DIR", "mkfs SRC", "card in", "sync"; reboot "reboot"; packet
// "wlan0 open", "wlan0 frame N bytes"; cmd the line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/event_log.h"

inline constexpr const char* SIM_DOOR_BUS_PATH = "/dev/ttyS2";
inline constexpr int SIM_DOOR_BUS_FRAME = 12;

// Events: number of entries so far; wait until an entry at index >= from has
// the source and contains text; returns its index, or -1 after timeout_ms.
size_t sim_event_count();
int sim_wait_event(const char* source, const char* text, int timeout_ms, size_t from = 0);

// Inputs.
void sim_set_adc(int channel, int value, int duration_ms);  // duration <= 0: until changed
int sim_set_gpio_input(int line, int level);  // -1 when the line is not an exported input
void sim_set_link(bool up);
struct SimDecoderInput {
  int lock;        // 1 video present
  int resolution;  // 0-7
  int standard;    // 0-3
  int rate;        // 0-3 (25, 30, 50, 60 fps)
};
void sim_set_decoder(const SimDecoderInput& in);

// Commands: a command whose text (program as written or its base name, then the
// arguments separated by single spaces) starts with prefix, up to a word end, is
// answered with output and status; the longest prefix wins, the newest of equal ones.
void sim_script_command(const char* prefix, const std::string& output, int status);
void sim_set_usb_wifi_id(const char* vid_pid);  // "0bda:f179" by default
// The IPv4 address "ADDR/PREFIX" ifconfig reports for eth0 or wlan0 (by default
// 192.0.2.10/24 and 192.0.2.11/24); -1 for another interface or a bad address.
int sim_set_inet(const char* ifname, const char* addr_prefix);

// Captured traffic: hands one frame (radio header included) to the capture
// socket open on the interface (platform/packet.h). 0, or -1 when none is open.
int sim_inject_frame(const char* ifname, const uint8_t* frame, size_t len);

// SD card.
void sim_set_card_present(bool present);
void sim_set_card_size(uint64_t bytes);  // 8 GiB by default

// Bytes as lower-case hex pairs separated by spaces ("02 11 03").
std::string sim_hex(const uint8_t* bytes, size_t len);

// Indoor station on the door bus. The pump thread echoes every byte the unit
// writes (the unit hears itself on the shared line), records each complete
// frame and queues it for sim_station_recv; on_frame (optional) sees it first.
struct SimStation;
using SimFrameCallback = void (*)(const uint8_t* frame, uint64_t ms, void* arg);
SimStation* sim_station_open(bool echo, SimFrameCallback on_frame = nullptr, void* arg = nullptr);
int sim_station_send(SimStation* st, const uint8_t* bytes, size_t len);
// Next frame from the unit: 1 taken, 0 none within timeout_ms.
int sim_station_recv(SimStation* st, uint8_t frame[SIM_DOOR_BUS_FRAME], int timeout_ms);
void sim_station_close(SimStation* st);
