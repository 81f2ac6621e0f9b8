#pragma once
// Sysfs GPIO lines of the board and the single-line operations on them.

enum GpioLine {
  kGpioSpeakerAmp = 16,  // out, speaker amplifier enable, active low
  kGpioDecoderChannel = 46,  // out, video decoder input: 1 door 1, 0 door 2
  kGpioMonitorLine = 52,     // out, high in normal operation, low while probing a door
  kGpioSetupKey = 66,        // in, 0 while pressed
  kGpioGateRelay = 78,       // out, gate relay
  kGpioRingOutput = 79,      // out, ring output to the indoor line
};

enum GpioDirection { kGpioIn, kGpioOut };

void GpioExport(int line);
void GpioSetDirection(int line, GpioDirection direction);
// Writes the value's decimal text to the line's value file.
void GpioSetValue(int line, int value);
// The line's level; 255 when it cannot be read.
int GpioGetValue(int line);

// Shift register set-up, then every line exported, directed and levelled.
void GpioInit();

// Ring output high for 200 ms (blocking).
void RingOutputPulse();
// Gate relay high for 200 ms (blocking); refused for 2 s after a pulse.
void GateRelayPulse();
void SpeakerAmpEnable(int on);
void SetMonitorLine(int level);
int ReadSetupKey();
// Selects the decoder's input line (1 door 1, 0 door 2).
void Per_CtrComData(int value);
