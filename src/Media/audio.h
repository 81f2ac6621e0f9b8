#pragma once
// Microphone and speaker of the door station: 8000 Hz, 16-bit mono, 320-sample
// frames; echo cancellation of the microphone, the AAC encoder's life cycle,
// AAC prompt decoding and the speaker's re-programming for prompts.
#include <cstddef>
#include <cstdint>
#include <span>

struct SpeexEchoState_;
struct SpeexPreprocessState_;

// Speaker modes of AudioDecodeInit.
inline constexpr int kAudioModeLive = 0;        // 8000 Hz, 320-sample frames
inline constexpr int kAudioModeAacPrompt = 97;  // the prompt's rate, 1024-sample frames

// Re-programs the speaker for `mode` at the ADTS sampling-frequency index
// sfIndex; an index outside the table changes nothing (-1). 0 otherwise.
int AudioDecodeInit(int mode, int sfIndex);

// mode != 0: louder speaker and microphone for the floor model's door 1.
void SetTalkVolume(int mode);

// Opens the AAC encoder (8000 Hz mono, ADTS); -1 when one is open or opening fails.
int InitAACEncoder();
int DeInitAACEncoder();

// Length of the ADTS frame starting at `header`, or -1 when it has no sync
// word, is shorter than 7 bytes or its length field is below 7.
int AdtsFrameLength(std::span<const uint8_t> header);

// FAAD2 decoder for prompts, set up from the file's first frame.
int AACSyncDecoderInit(const uint8_t* firstFrame, int length);
// Decodes one ADTS frame into pcmOut, whose capacity in bytes *pcmSize gives;
// on return *pcmSize holds the bytes of 16-bit mono PCM written (the left
// channel of a multichannel frame), 0 when the frame gave no samples (the
// decoder's first). -1 on error, 0 otherwise.
int AACSyncDecode(const uint8_t* frame, int length, uint8_t* pcmOut, int* pcmSize);
int AACSyncDecoderDeInit();

// SpeexDSP echo canceller and preprocessor of the microphone thread
// (frame 320 samples, filter 3200 samples, 8000 Hz).
class AudioEchoCanceller {
 public:
  static constexpr int kFrameSamples = 320;
  AudioEchoCanceller();
  ~AudioEchoCanceller();
  AudioEchoCanceller(const AudioEchoCanceller&) = delete;
  AudioEchoCanceller& operator=(const AudioEchoCanceller&) = delete;

  // One frame: mic is what was captured, played what the speaker gave out at
  // the same time; out receives the cleaned frame.
  void Cancel(const int16_t* mic, const int16_t* played, int16_t* out);

 private:
  SpeexEchoState_* echo_;
  SpeexPreprocessState_* preprocess_;
};
