#pragma once
// AAC-LC encoder interface (FAAC-style calls).
#include <cstdint>

typedef void* faacEncHandle;

enum : unsigned int { MPEG4 = 0, MPEG2 = 1 };
// Object types; MAIN, SSR and LTP are spelt as the AAC decoder's header spells them.
#define MAIN 1
#define LOW 2
#define SSR 3
#define LTP 4
enum : unsigned int { RAW_STREAM = 0, ADTS_STREAM = 1 };
enum : unsigned int {
  FAAC_INPUT_NULL = 0,
  FAAC_INPUT_16BIT = 1,
  FAAC_INPUT_24BIT = 2,
  FAAC_INPUT_32BIT = 3,
  FAAC_INPUT_FLOAT = 4,
};

struct faacEncConfiguration {
  unsigned int mpegVersion;    // MPEG4 or MPEG2
  unsigned int aacObjectType;  // LOW is the only profile taken
  unsigned int allowMidside;
  unsigned int useLfe;
  unsigned int useTns;
  unsigned long bitRate;       // per channel, bit/s; 0 encodes by quantqual
  unsigned int bandWidth;      // Hz, 0 chooses it from the bit rate
  unsigned long quantqual;     // 10..5000
  unsigned int outputFormat;   // RAW_STREAM or ADTS_STREAM
  unsigned int inputFormat;    // FAAC_INPUT_*
};
typedef faacEncConfiguration* faacEncConfigurationPtr;

// Opens an encoder for the rate and channel count; tells the samples one call
// takes and the largest frame it returns. Null when the input is not supported.
faacEncHandle faacEncOpen(unsigned long sampleRate, unsigned int numChannels,
                          unsigned long* inputSamples, unsigned long* maxOutputBytes);
// The encoder's configuration record, to be changed and handed back.
faacEncConfigurationPtr faacEncGetCurrentConfiguration(faacEncHandle handle);
// 1 when the configuration is taken, 0 when refused (the previous one stays).
int faacEncSetConfiguration(faacEncHandle handle, faacEncConfigurationPtr config);
int faacEncClose(faacEncHandle handle);
