/*
 * Drives the eight outputs of the shift register behind one device node and keeps the last
 * intended byte in gShadow. Each change takes gMutex, edits gShadow and sends it in one
 * open-ioctl-close round trip, so concurrent callers do not lose each other's bits. ShiftRegInit
 * must run first to set up the driver and clear the byte. ShiftRegWriteRelaysOff and ShiftRegWrite
 * send a byte without touching the shadow, so ShiftRegRestore can later put the relays back.
 */
#include "src/Control/ShiftReg.h"

#include <fcntl.h>

#include <cstdio>
#include <mutex>

#include "platform/device.h"
#include "src/Control/Pr2000.h"

namespace {

constexpr const char* kDevice = "/dev/74HC595";
constexpr uint8_t kInitBytes[3] = {47, 45, 44};
constexpr uint8_t kLedBits[3] = {kSrLed0, kSrLed1, kSrLed2};
constexpr uint8_t kUnlockBits[2] = {kSrUnlockDoor1, kSrUnlockDoor2};
constexpr uint8_t kVideoBits[2] = {kSrVideoDoor1, kSrVideoDoor2};

std::mutex gMutex;
uint8_t gShadow;

// One request to the driver: open, ioctl, close.
void Request(unsigned long request, const uint8_t* bytes, size_t len) {
  int fd = plat_dev_open(kDevice, O_RDWR);
  if (fd < 0) {
    std::printf("can not open file %s\n", kDevice);
    return;
  }
  uint8_t buf[3];
  // buf holds three bytes, so len must be at most 3; the callers pass either one byte or the three
  // init bytes.
  for (size_t i = 0; i < len; ++i) buf[i] = bytes[i];
  plat_dev_ioctl(fd, request, buf);
  plat_dev_close(fd);
}

void WriteLocked(uint8_t value) { Request(PLAT_HC595_IOC_WRITE, &value, 1); }

// Clears the mask bits, sets the given ones and writes the byte.
void Update(uint8_t mask, uint8_t set) {
  std::lock_guard lock(gMutex);
  // Only the masked bits change. Example: shadow 0x24 with mask kSrLed0 (0x04) and set 0 gives
  // 0x20.
  gShadow = static_cast<uint8_t>((gShadow & ~mask) | (set & mask));
  WriteLocked(gShadow);
}

bool ValidDoor(int door) { return door == 0 || door == 1; }

}  // namespace

uint8_t ShiftRegShadow() {
  std::lock_guard lock(gMutex);
  return gShadow;
}

void ShiftRegInit() {
  std::lock_guard lock(gMutex);
  Request(PLAT_HC595_IOC_INIT, kInitBytes, sizeof kInitBytes);
  gShadow = 0;
  WriteLocked(gShadow);
}

void ShiftRegWrite(uint8_t value) {
  std::lock_guard lock(gMutex);
  WriteLocked(value);
}

void SetLedOutput(int led, int value) {
  if (led < 0 || led > 2) return;
  uint8_t bit = kLedBits[led];
  if (value == 255) {
    std::lock_guard lock(gMutex);
    gShadow ^= bit;
    WriteLocked(gShadow);
  } else if (value == 0 || value == 1) {
    Update(bit, value ? bit : 0);
  }
}

void SetUnlockRelay(int door, int on) {
  if (ValidDoor(door)) Update(kUnlockBits[door], on ? 0xFF : 0);
}

void SelectAudioPath(int door) {
  if (ValidDoor(door)) Update(kSrAudioDoor1, door == 0 ? 0xFF : 0);
}

void SelectVideoPath(int door, int on) {
  if (ValidDoor(door)) Update(kVideoBits[door], on ? 0xFF : 0);
}

void SelectDoorPath(int door, int on) {
  if (!ValidDoor(door)) return;
  if (on) {
    Pr2000SelectChannel(door);
    // The other door's video is switched off before this door's video is switched on.
    SelectVideoPath(1 - door, 0);
  }
  SelectAudioPath(door);
  SelectVideoPath(door, on);
}

void ShiftRegWriteRelaysOff() {
  std::lock_guard lock(gMutex);
  WriteLocked(static_cast<uint8_t>(gShadow & ~(kSrUnlockDoor1 | kSrUnlockDoor2)));
}

void ShiftRegRestore() {
  std::lock_guard lock(gMutex);
  WriteLocked(gShadow);
}
