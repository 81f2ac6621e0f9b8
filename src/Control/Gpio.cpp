/*
 * Drives the board's lines through the sysfs GPIO interface: each line is exported and given a
 * direction by a shell echo, then its value file is written or read for every level change.
 * GpioInit sets up the shift register and all six lines, then their starting levels. Pulses hold a
 * line high for 200 ms on the calling thread, and the gate relay pulse is skipped while its
 * hold-off timer runs.
 */
#include "src/Control/Gpio.h"

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/command.h"
#include "platform/device.h"
#include "src/Common/AppLog.h"
#include "src/Control/CallData.h"
#include "src/Control/ShiftReg.h"

namespace {

constexpr size_t kValueBytes = 3;
constexpr auto kPulse = std::chrono::milliseconds(200);
constexpr uint16_t kGateHoldOffTicks = 200;

// Runs one sysfs line of the driver's own text: "echo <text> > <file>".
void EchoTo(const char* text, const char* file) {
  char line[96];
  std::snprintf(line, sizeof line, "echo %s > %s", text, file);
  plat_shell(line);
}

void ValuePath(int line, char* path, size_t cap) {
  std::snprintf(path, cap, "/sys/class/gpio/gpio%d/value", line);
}

void Pulse(int line) {
  GpioSetValue(line, 1);
  std::this_thread::sleep_for(kPulse);
  GpioSetValue(line, 0);
}

}  // namespace

void GpioExport(int line) {
  char number[16];
  std::snprintf(number, sizeof number, "%d", line);
  EchoTo(number, "/sys/class/gpio/export");
}

void GpioSetDirection(int line, GpioDirection direction) {
  char file[64];
  std::snprintf(file, sizeof file, "/sys/class/gpio/gpio%d/direction", line);
  EchoTo(direction == kGpioOut ? "out" : "in", file);
}

void GpioSetValue(int line, int value) {
  char path[64];
  ValuePath(line, path, sizeof path);
  int fd = plat_dev_open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror("Failed to open gpio value for reading!");
    return;
  }
  char text[kValueBytes + 1];
  // The value goes out as three digits, e.g. 1 becomes "001", and exactly kValueBytes bytes are
  // written, without the terminating zero.
  std::snprintf(text, sizeof text, "%03d", value);
  if (plat_dev_write(fd, text, kValueBytes) != static_cast<ssize_t>(kValueBytes)) {
    std::perror("Failed to read value!");
  }
  plat_dev_close(fd);
}

int GpioGetValue(int line) {
  char path[64];
  ValuePath(line, path, sizeof path);
  int fd = plat_dev_open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror("Failed to open gpio value for reading!");
    // 255 is returned when the value file cannot be opened or read.
    return 255;
  }
  char text[kValueBytes + 1] = {};
  ssize_t n = plat_dev_read(fd, text, kValueBytes);
  plat_dev_close(fd);
  if (n <= 0) {
    std::perror("Failed to read value!");
    return 255;
  }
  // The zeroed buffer terminates up to three read bytes, e.g. "1\n" parses as 1.
  return std::atoi(text) & 0xFF;
}

void GpioInit() {
  ShiftRegInit();
  static constexpr struct {
    int line;
    GpioDirection direction;
  } kLines[] = {
      {kGpioGateRelay, kGpioOut},    {kGpioRingOutput, kGpioOut}, {kGpioMonitorLine, kGpioOut},
      {kGpioSpeakerAmp, kGpioOut},   {kGpioSetupKey, kGpioIn},    {kGpioDecoderChannel, kGpioOut},
  };
  // Every line is exported before any direction is set, because the per-line directory written by
  // GpioSetDirection is created by the export.
  for (const auto& l : kLines) GpioExport(l.line);
  for (const auto& l : kLines) GpioSetDirection(l.line, l.direction);
  // The speaker amp level is inverted, so 1 here matches SpeakerAmpEnable(0).
  GpioSetValue(kGpioSpeakerAmp, 1);
  GpioSetValue(kGpioMonitorLine, 1);
  GpioSetValue(kGpioGateRelay, 0);
  GpioSetValue(kGpioRingOutput, 0);
}

void RingOutputPulse() { Pulse(kGpioRingOutput); }

void GateRelayPulse() {
  // While the hold-off runs the request is dropped; otherwise the pulse restarts it for 200 ticks,
  // so repeated requests within that time give one pulse.
  if (TimerRunning(kGateRelayHoldOff)) return;
  Pulse(kGpioGateRelay);
  SetTimer(kGateRelayHoldOff, kGateHoldOffTicks);
}

// Inverted level: on writes 0, off writes 1.
void SpeakerAmpEnable(int on) { GpioSetValue(kGpioSpeakerAmp, on ? 0 : 1); }

void SetMonitorLine(int level) { GpioSetValue(kGpioMonitorLine, level); }

int ReadSetupKey() { return GpioGetValue(kGpioSetupKey); }

void Per_CtrComData(int value) {
  APP_LOG_ERR("value(%d)", value);
  GpioSetValue(kGpioDecoderChannel, value);
}
