#pragma once
// Microphone and speaker of the door station: 8000 Hz, 16-bit mono, 320-sample
// frames; echo cancellation of the microphone, the AAC encoder's life cycle,
// AAC prompt decoding and the speaker's re-programming for prompts.
#include <cstddef>
#include <cstdint>
#include <span>

// What the audio module calls in its neighbours: call control's talk-start
// countdown `TalkAudioHold` (10 ms ticks, 0xFFFF stopped) and prompt countdown
// `PromptJoinTimer`, the board's speaker amplifier, the device's online flag and
// the application's frame put into ring-buffer channel 9 (an audio frame of
// 16-bit PCM with its time stamp in microseconds). Unset entries are skipped
// (an unset TalkAudioHold never holds, an unset Online is offline).
struct AudioHooks {
  uint16_t (*TalkAudioHold)();
  void (*SetPromptJoinTimer)(uint16_t ticks);
  void (*SpeakerAmpEnable)(int on);
  bool (*Online)();
  void (*PutAudioFrame)(const uint8_t* pcm, uint32_t size, uint64_t ptsUs);
};
void AudioSetHooks(const AudioHooks& hooks);

// Sets up microphone and speaker (8000 Hz, mono, 16-bit, 320-sample frames),
// opens the AAC encoder and starts the microphone thread, which puts every
// echo-cancelled frame into the ring while the device is online and
// TalkAudioHold does not run. Failing block calls are printed; set-up goes on.
void AudioInit();
// Stops the microphone thread and disables both blocks.
void AudioDeInit();

// Speaker modes of AudioDecodeInit.
inline constexpr int kAudioModeLive = 0;        // 8000 Hz, 320-sample frames
inline constexpr int kAudioModeAacPrompt = 97;  // the prompt's rate, 1024-sample frames

// Re-programs the speaker for `mode` at the ADTS sampling-frequency index
// sfIndex; an index outside the table changes nothing (-1). 0 otherwise.
int AudioDecodeInit(int mode, int sfIndex);

// Sends `size` bytes of 16-bit PCM to the speaker (100 ms time-out). Nothing
// is sent for size 0 or while TalkAudioHold runs. 0 when sent, else -1.
int SendFrameToAo(const uint8_t* data, int size);

// Plays an ADTS AAC file on its own thread; ignored while a prompt plays.
// A prompt stops by itself at the end of the file (unless `loop`), or with
// StopPromptPlayback. The speaker's volume and mode are restored afterwards.
void StartPromptPlayback(const char* path, int loop);
void StopPromptPlayback();
void EndPromptPlayback();
void PlayUnlockPrompt();
// Door-ring tone hook: plays nothing.
void PlayDoorRingTone(int door);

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
