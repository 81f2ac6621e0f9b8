/*
 * Drives the board's audio input and output blocks for live talk and for AAC file prompts. A
 * microphone thread takes each captured frame together with the speaker's reference frame, runs
 * SpeexDSP echo cancellation and hands the result to the PutAudioFrame hook while the device is
 * online and talk is not held. Prompts run on their own thread: play_prompt reads an ADTS file
 * frame by frame, decodes it with FAAD2 and feeds SendFrameToAo after AudioDecodeInit has set the
 * speaker to the file's rate, then restores the earlier volume and mode. g_aoMutex orders speaker
 * feeding against re-programming, and g_promptMutex admits one starter or stopper at a time. Hooks
 * are read without locking, so AudioSetHooks belongs before AudioInit starts the microphone
 * thread.
 */
#include "src/Media/audio.h"

#include <neaacdec.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/board_root.h"
#include "platform/faac.h"
#include "platform/mi_ai.h"
#include "platform/mi_ao.h"
#include "src/Media/media_clock.h"

namespace {

constexpr MI_AUDIO_DEV kDev = 0;
constexpr MI_S32 kChn = 0;
constexpr unsigned kLiveRate = 8000;
// 320 samples at 8000 Hz are 40 ms per frame; 1024 for prompts is one AAC-LC frame.
constexpr unsigned kLiveFrameSamples = 320;
constexpr unsigned kPromptFrameSamples = 1024;

// ADTS sampling-frequency index -> speaker rate; 96001 is a rate the speaker
// refuses.
constexpr unsigned kAdtsRates[] = {96001, 96001, 96001, 48000, 44100, 32000, 24000,
                                   22050, 16000, 12000, 11025, 8000,  96001};

constexpr const char* kRed = "\33[31m";
constexpr const char* kGreen = "\33[32m";
constexpr const char* kBlue = "\33[34m";

void app_log(const char* colour, const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Each message is prefixed with an ANSI colour and a tag, and the colour is reset at the end of
// the line.
void app_log(const char* colour, const char* tag, const char* fmt, ...) {
  std::printf("%s[%s] ", colour, tag);
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::printf("\n\33[0m");
}

// Prints a failing MI call as "<fmt> <code>" in the error colour.
void check_mi(const char* tag, const char* fmt, MI_S32 rc) {
  // The code is cast to unsigned to match the %#x in each format.
  if (rc != 0) app_log(kRed, tag, fmt, static_cast<unsigned>(rc));
}

// Serialises feeding the speaker and re-programming it.
std::mutex g_aoMutex;

// The speaker's current programming, written under g_aoMutex and read back by play_prompt to
// restore it; sfIndex 11 is 8000 Hz in kAdtsRates, the live rate.
struct SpeakerMode {
  int mode = kAudioModeLive;
  int sfIndex = 11;
};
SpeakerMode g_speakerMode;

// The handle is opened and closed only under the mutex, so a second InitAACEncoder sees it and
// returns -1.
struct AacEncoder {
  std::mutex mutex;
  faacEncHandle handle = nullptr;
};
AacEncoder g_aacEncoder;

NeAACDecHandle g_aacDecoder = nullptr;

// Copied by AudioSetHooks and read without a lock by the microphone and prompt threads.
AudioHooks g_hooks{};

constexpr uint16_t kTimerStopped = 0xFFFF;
// 3000 ticks of 10 ms are 30 s.
constexpr uint16_t kPromptJoinTicks = 3000;  // 30 s
constexpr const char* kUnlockPrompt = "/customer/res/Unlock.aac";
constexpr size_t kAdtsHeader = 7;
constexpr size_t kAdtsMaxFrame = 8191;
constexpr unsigned kPromptMaxSamples = 2048;  // one AAC frame, doubled by implicit SBR

// The single prompt thread's state: run is cleared by a stopper or by the thread itself at the
// end. The destructor stops and joins it at exit, since destroying a joinable std::thread
// terminates the program.
struct PromptPlayback {
  char path[64] = {};
  std::atomic<uint8_t> run{0};
  uint8_t loop = 0;
  std::thread thread;
  ~PromptPlayback() {
    run = 0;
    if (thread.joinable()) thread.join();
  }
};
PromptPlayback g_prompt;
std::mutex g_promptMutex;  // one starter or stopper at a time

bool talk_audio_held() {
  if (!g_hooks.TalkAudioHold) return false;
  const uint16_t hold = g_hooks.TalkAudioHold();
  // 0xFFFF (stopped) and 0 (run out) both mean no hold; any other count holds.
  return hold != kTimerStopped && hold != 0;
}

MI_U32 ao_busy_buffers() {
  MI_AO_ChnState_t state{};
  // Blocks queued in the output channel, used to let a prompt drain before it rewinds or ends.
  MI_AO_QueryChnStat(kDev, kChn, &state);
  return state.u32ChnBusyNum;
}

// Waits in 100 ms steps while the speaker has more than `busy` queued blocks.
void wait_speaker_below(MI_U32 busy) {
  while (g_prompt.run && ao_busy_buffers() > busy) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Same pattern as PromptPlayback: the destructor clears run and joins, so exit never destroys a
// joinable thread.
struct MicThread {
  std::atomic<bool> run{false};
  std::thread thread;
  ~MicThread() {
    run = false;
    if (thread.joinable()) thread.join();
  }
};
MicThread g_mic;

MI_AUDIO_Attr_t live_attr() {
  MI_AUDIO_Attr_t attr{};
  attr.eSamplerate = kLiveRate;
  attr.eBitwidth = E_MI_AUDIO_BIT_WIDTH_16;
  attr.eWorkmode = E_MI_AUDIO_MODE_I2S_MASTER;
  attr.eSoundmode = E_MI_AUDIO_SOUND_MODE_MONO;
  attr.u32PtNumPerFrm = kLiveFrameSamples;
  attr.u32ChnCnt = 1;
  attr.stI2sConfig = {0, 0, 1};
  return attr;
}

// SpeexDSP echo canceller and preprocessor of the microphone thread
// (frame 320 samples, filter 3200 samples, 8000 Hz).
class EchoCanceller {
 public:
  static constexpr int kFrameSamples = kLiveFrameSamples;
  // The filter of 3200 samples covers 400 ms of echo at 8000 Hz; the preprocessor gets the echo
  // state so it can also suppress residual echo.
  EchoCanceller()
      : echo_(speex_echo_state_init(kFrameSamples, 3200)),
        preprocess_(speex_preprocess_state_init(kFrameSamples, kLiveRate)) {
    int rate = kLiveRate;
    speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_);
  }
  ~EchoCanceller() {
    speex_preprocess_state_destroy(preprocess_);
    speex_echo_state_destroy(echo_);
  }
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // mic is what was captured, played what the speaker gave out meanwhile.
  void Cancel(const int16_t* mic, const int16_t* played, int16_t* out) {
    std::memset(out, 0, kFrameSamples * sizeof(int16_t));
    // Subtracts the played reference from mic into out; the preprocessor then works on out in
    // place.
    speex_echo_cancellation(echo_, mic, played, out);
    speex_preprocess_run(preprocess_, out);
  }

 private:
  SpeexEchoState* echo_;
  SpeexPreprocessState* preprocess_;
};

// Copies up to one frame of samples into a zeroed frame.
void take_frame(const MI_AUDIO_Frame_t& frame, int16_t (&out)[EchoCanceller::kFrameSamples]) {
  // A short frame is zero-padded and a long one cut to 320 samples (640 bytes), so the canceller
  // always gets a full frame; a null address gives silence.
  std::memset(out, 0, sizeof out);
  if (frame.apVirAddr[0]) std::memcpy(out, frame.apVirAddr[0], std::min<size_t>(frame.u32Len, sizeof out));
}

void AiGetFrameThread() {
  prctl(PR_SET_NAME, "AiGetFrameThread");
  app_log(kGreen, "AiGetFrameThread", "PID = %u", static_cast<unsigned>(gettid()));
  EchoCanceller canceller;
  constexpr int kSamples = EchoCanceller::kFrameSamples;
  while (g_mic.run) {
    MI_AUDIO_Frame_t frame{};
    MI_AUDIO_AecFrame_t aec{};
    // On failure the thread sleeps 10 ms and tries again after rechecking run; nothing is released
    // because no frame was taken.
    if (MI_AI_GetFrame(kDev, kChn, &frame, &aec, -1) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    int16_t mic[kSamples], played[kSamples], out[kSamples];
    take_frame(frame, mic);
    take_frame(aec.stRefFrame, played);
    canceller.Cancel(mic, played, out);
    // Frames are dropped, not queued, while offline, while talk is held or without the hook; the
    // size passed is at most 640 bytes, with the media clock in microseconds.
    if (g_hooks.Online && g_hooks.Online() && !talk_audio_held() && g_hooks.PutAudioFrame)
      g_hooks.PutAudioFrame(reinterpret_cast<const uint8_t*>(out), std::min<uint32_t>(frame.u32Len, sizeof out),
                            MediaClockUs());
    // Every frame taken is released, whether or not it was put.
    MI_AI_ReleaseFrame(kDev, kChn, &frame, &aec);
  }
}

// Copied under g_aoMutex so the read cannot interleave with AudioDecodeInit's write.
SpeakerMode current_speaker_mode() {
  std::lock_guard lock(g_aoMutex);
  return g_speakerMode;
}

void RingDecodeThread();

}  // namespace

void AudioSetHooks(const AudioHooks& hooks) { g_hooks = hooks; }

void AudioInit() {
  const char* tag = "AudioInit";
  const MI_AUDIO_Attr_t attr = live_attr();
  MI_AUDIO_Attr_t ai = attr;
  // The microphone gets 6 frame buffers; the attributes are read back only to check the call.
  ai.u32FrmNum = 6;
  check_mi(tag, "MI_AI_SetPubAttr Fail %#x", MI_AI_SetPubAttr(kDev, &ai));
  check_mi(tag, "MI_AI_GetPubAttr Fail %#x", MI_AI_GetPubAttr(kDev, &ai));
  check_mi(tag, "MI_AI_Enable Fail %#x", MI_AI_Enable(kDev));
  check_mi(tag, "MI_AI_EnableChn Fail %#x", MI_AI_EnableChn(kDev, kChn));
  check_mi(tag, "MI_AI_SetVqeVolume Fail %#x", MI_AI_SetVqeVolume(kDev, kChn, 8));

  MI_AUDIO_Attr_t ao{};
  check_mi(tag, "MI_AO_GetPubAttr Fail %#x", MI_AO_GetPubAttr(kDev, &ao));
  // The speaker gets the same live attributes; the earlier read into ao is only checked for
  // failure.
  check_mi(tag, "MI_AO_SetPubAttr Fail %#x", MI_AO_SetPubAttr(kDev, &attr));
  check_mi(tag, "MI_AO_Enable Fail %#x", MI_AO_Enable(kDev));
  check_mi(tag, "MI_AO_EnableChn Fail %#x", MI_AO_EnableChn(kDev, kChn));
  MI_AO_AdecAttr_t adec{};
  check_mi(tag, "MI_AO_GetAdecAttr Fail %#x", MI_AO_GetAdecAttr(kDev, kChn, &adec));
  adec.eAdecType = 1;
  adec.eSamplerate = kLiveRate;
  adec.eSoundmode = E_MI_AUDIO_SOUND_MODE_MONO;
  check_mi(tag, "MI_AO_SetAdecAttr Fail %#x", MI_AO_SetAdecAttr(kDev, kChn, &adec));
  check_mi(tag, "MI_AO_SetVolume Fail %#x", MI_AO_SetVolume(kDev, -40));
  check_mi(tag, "MI_AO_SetSrcGain Fail %#x", MI_AO_SetSrcGain(kDev, 5));

  InitAACEncoder();
  // exchange keeps a second AudioInit from starting another microphone thread, although the blocks
  // are set up again.
  if (g_mic.run.exchange(true)) return;
  g_mic.thread = std::thread(AiGetFrameThread);
}

void AudioDeInit() {
  // The thread is joined before the blocks are disabled, so it no longer takes frames from a
  // disabled input.
  g_mic.run = false;
  if (g_mic.thread.joinable()) g_mic.thread.join();
  MI_AI_DisableVqe(kDev, kChn);
  MI_AI_DisableChn(kDev, kChn);
  MI_AI_Disable(kDev);
  MI_AO_DisableAdec(kDev, kChn);
  MI_AO_DisableChn(kDev, kChn);
  MI_AO_Disable(kDev);
}

int SendFrameToAo(const uint8_t* data, int size) {
  // Checked before the lock, so frames are dropped during talk hold without waiting on
  // re-programming.
  if (size <= 0 || !data || talk_audio_held()) return -1;
  MI_AUDIO_Frame_t frame{};
  frame.eBitwidth = E_MI_AUDIO_BIT_WIDTH_16;
  frame.eSoundmode = E_MI_AUDIO_SOUND_MODE_MONO;
  frame.apVirAddr[0] = const_cast<uint8_t*>(data);
  frame.u32Len = static_cast<MI_U32>(size);
  // Held across the send so AudioDecodeInit cannot disable the channel in the middle of it.
  std::lock_guard lock(g_aoMutex);
  const MI_S32 rc = MI_AO_SendFrame(kDev, kChn, &frame, 100);
  check_mi("SendFrameToAo", "MI_AO_SendFrame Fail %#x", rc);
  return rc == 0 ? 0 : -1;
}

void StartPromptPlayback(const char* path, int loop) {
  std::lock_guard lock(g_promptMutex);
  // A null path, or a call while a prompt runs, is ignored; the running prompt is not replaced.
  if (g_prompt.run || !path) return;
  // A thread that ended by itself must be joined before g_prompt.thread is reassigned, since
  // assigning to a joinable std::thread terminates.
  if (g_prompt.thread.joinable()) g_prompt.thread.join();  // a prompt that ended by itself
  std::snprintf(g_prompt.path, sizeof g_prompt.path, "%s", path);
  // run is set before the thread starts so its loop sees it; snprintf has cut the path to 63
  // characters.
  g_prompt.run = 1;
  g_prompt.loop = static_cast<uint8_t>(loop);
  if (g_hooks.SetPromptJoinTimer) g_hooks.SetPromptJoinTimer(kPromptJoinTicks);
  g_prompt.thread = std::thread(RingDecodeThread);
}

void StopPromptPlayback() {
  std::lock_guard lock(g_promptMutex);
  // Clearing run ends play_prompt's loop and any wait_speaker_below; the join then waits for the
  // volume and mode to be restored.
  g_prompt.run = 0;
  if (g_prompt.thread.joinable()) g_prompt.thread.join();
}

void EndPromptPlayback() { StopPromptPlayback(); }

void PlayUnlockPrompt() { StartPromptPlayback(kUnlockPrompt, 0); }

void PlayDoorRingTone(int) {}

namespace {

// Reads the prompt file frame by frame into the decoder and the speaker.
void play_prompt(FILE* file) {
  uint8_t header[kAdtsHeader];
  std::vector<uint8_t> frame(kAdtsMaxFrame);
  // The first header only sizes the first frame; rewind returns to the frame's start.
  if (std::fread(header, 1, kAdtsHeader, file) != kAdtsHeader) return;
  std::rewind(file);
  int length = AdtsFrameLength(header);
  // The whole first frame sets up the decoder, and playback continues from the frame after it.
  if (length < 0 || std::fread(frame.data(), 1, length, file) != static_cast<size_t>(length) ||
      AACSyncDecoderInit(frame.data(), length) != 0)
    return;
  // Sampling-frequency index in bits 2..5 of the third byte: e.g. 0x50 gives (0x50 >> 2) & 15 = 4,
  // 44100 Hz in kAdtsRates.
  const int sfIndex = (header[2] >> 2) & 15;

  MI_S32 volume = 0;
  MI_AO_GetVolume(kDev, &volume);
  // Volume and mode are saved before switching to the prompt's rate and are restored after the
  // loop, also when the prompt is stopped early.
  const SpeakerMode before = current_speaker_mode();
  MI_AO_SetVolume(kDev, -45);
  AudioDecodeInit(kAudioModeAacPrompt, sfIndex);
  if (g_hooks.SpeakerAmpEnable) g_hooks.SpeakerAmpEnable(1);
  std::this_thread::sleep_for(std::chrono::seconds(1));

  int16_t pcm[kPromptMaxSamples];
  while (g_prompt.run) {
    const size_t got_header = std::fread(header, 1, kAdtsHeader, file);
    // Peeks the next header and seeks back, so the frame read below starts at its sync word; a
    // short read at the end seeks back only what it read.
    std::fseek(file, -static_cast<long>(got_header), SEEK_CUR);
    // A bad or partial header keeps the previous length; AACSyncDecode then refuses those bytes
    // unless they form a whole frame.
    if (got_header == kAdtsHeader && AdtsFrameLength(header) > 0) length = AdtsFrameLength(header);
    const size_t got = std::fread(frame.data(), 1, length, file);
    if (got > 0) {
      int size = sizeof pcm;
      // size starts as the capacity, 4096 bytes, and comes back as the bytes written, which is 0
      // for a frame without samples; SendFrameToAo drops size 0.
      if (AACSyncDecode(frame.data(), static_cast<int>(got), reinterpret_cast<uint8_t*>(pcm), &size) == 0)
        SendFrameToAo(reinterpret_cast<uint8_t*>(pcm), size);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } else if (g_prompt.loop) {
      // At the end of the file a looping prompt lets the queue drain to 10 blocks before it
      // restarts; a single prompt waits for an empty queue so its tail is heard before the mode is
      // restored.
      wait_speaker_below(10);
      std::rewind(file);
    } else {
      wait_speaker_below(0);
      break;
    }
  }
  MI_AO_SetVolume(kDev, volume);
  AudioDecodeInit(before.mode, before.sfIndex);
}

void RingDecodeThread() {
  prctl(PR_SET_NAME, "RingDecodeThread");
  if (FILE* file = plat_fopen(g_prompt.path, "rb")) {
    play_prompt(file);
    std::fclose(file);
  } else {
    std::perror("RingDecodeThread ");
  }
  // The decoder is closed and run cleared on every exit, so the next StartPromptPlayback can start
  // and join this finished thread.
  AACSyncDecoderDeInit();
  g_prompt.run = 0;
}

}  // namespace

int AudioDecodeInit(int mode, int sfIndex) {
  // The 4-bit index can be 13 to 15, which lies outside the 13-entry table and returns -1 without
  // touching the speaker; e.g. 11 gives 8000 Hz.
  if (sfIndex < 0 || sfIndex >= static_cast<int>(std::size(kAdtsRates))) return -1;
  const unsigned rate = kAdtsRates[sfIndex];
  app_log(kBlue, "AudioDecodeInit", "%d %d", mode, static_cast<int>(rate));
  std::lock_guard lock(g_aoMutex);
  // Only these two modes re-program the block: disable, set rate and frame size, enable. Other
  // modes only clear the queue and are recorded.
  if (mode == kAudioModeAacPrompt || mode == kAudioModeLive) {
    const char* tag = "AudioDecodeInit";
    MI_AUDIO_Attr_t attr{};
    check_mi(tag, "MI_AO_GetPubAttr %#x", MI_AO_GetPubAttr(kDev, &attr));
    check_mi(tag, "MI_AO_DisableChn %#x", MI_AO_DisableChn(kDev, kChn));
    check_mi(tag, "MI_AO_Disable %#x", MI_AO_Disable(kDev));
    const bool prompt = mode == kAudioModeAacPrompt;
    attr.eSamplerate = prompt ? rate : kLiveRate;
    attr.u32PtNumPerFrm = prompt ? kPromptFrameSamples : kLiveFrameSamples;
    check_mi(tag, "MI_AO_SetPubAttr %#x", MI_AO_SetPubAttr(kDev, &attr));
    check_mi(tag, "MI_AO_Enable %#x", MI_AO_Enable(kDev));
    check_mi(tag, "MI_AO_EnableChn %#x", MI_AO_EnableChn(kDev, kChn));
  }
  // Blocks queued at the old rate are cleared in every mode.
  MI_AO_ClearChnBuf(kDev, kChn);
  MI_AO_ChnState_t state{};
  MI_AO_QueryChnStat(kDev, kChn, &state);
  // Recorded even when block calls failed, since check_mi only prints.
  g_speakerMode = {mode, sfIndex};
  return 0;
}

void SetTalkVolume(int mode) {
  MI_AO_SetVolume(kDev, mode ? -46 : -40);
  MI_AI_SetVqeVolume(kDev, kChn, mode ? 9 : 8);
}

int InitAACEncoder() {
  std::lock_guard lock(g_aacEncoder.mutex);
  if (g_aacEncoder.handle) return -1;
  unsigned long inputSamples = 0, maxOutputBytes = 0;
  // inputSamples and maxOutputBytes receive the encoder's per-call input count and output bound;
  // here they are only logged.
  g_aacEncoder.handle = faacEncOpen(kLiveRate, 1, &inputSamples, &maxOutputBytes);
  if (!g_aacEncoder.handle) {
    app_log(kRed, "InitAACEncoder", "faacEncOpen!");
    return -1;
  }
  app_log(kBlue, "InitAACEncoder", "nMaxOutputBytes = %d nInputSamples = %d", static_cast<int>(maxOutputBytes),
          static_cast<int>(inputSamples));
  faacEncConfigurationPtr config = faacEncGetCurrentConfiguration(g_aacEncoder.handle);
  config->mpegVersion = MPEG4;
  config->aacObjectType = LOW;
  config->allowMidside = 1;
  config->useTns = 0;
  config->bitRate = 48000;
  config->bandWidth = 0;
  config->quantqual = 50;
  config->outputFormat = ADTS_STREAM;
  config->inputFormat = FAAC_INPUT_16BIT;
  faacEncSetConfiguration(g_aacEncoder.handle, config);
  return 0;
}

int DeInitAACEncoder() {
  std::lock_guard lock(g_aacEncoder.mutex);
  if (g_aacEncoder.handle) faacEncClose(g_aacEncoder.handle);
  g_aacEncoder.handle = nullptr;
  return 0;
}

int AdtsFrameLength(std::span<const uint8_t> header) {
  // The 12-bit sync word 0xFFF spans byte 0 and the high nibble of byte 1.
  if (header.size() < 7 || header[0] != 0xFF || (header[1] & 0xF0) != 0xF0) return -1;
  // 13-bit length field: the two low bits of byte 3, all of byte 4, and the three high bits of
  // byte 5; e.g. 0x00, 0x20, 0x1F gives 256 + 0 = 256.
  const int length = ((header[3] & 3) << 11) | (header[4] << 3) | (header[5] >> 5);
  // Below 7 the frame could not hold its own header.
  return length < 7 ? -1 : length;
}

namespace {

// A whole ADTS frame within the `length` bytes given.
bool adts_frame_ok(const uint8_t* frame, int length) {
  if (!frame || length <= 0) return false;
  // The declared length must fit in the bytes given, so a frame cut off by the end of the file is
  // refused.
  const int need = AdtsFrameLength({frame, static_cast<size_t>(length)});
  return need > 0 && need <= length;
}

}  // namespace

int AACSyncDecoderInit(const uint8_t* firstFrame, int length) {
  if (!adts_frame_ok(firstFrame, length)) return -1;
  // Any previous decoder is closed first, so repeated prompts do not stack decoders.
  AACSyncDecoderDeInit();
  g_aacDecoder = NeAACDecOpen();
  if (!g_aacDecoder) return -1;
  NeAACDecConfigurationPtr config = NeAACDecGetCurrentConfiguration(g_aacDecoder);
  config->defObjectType = LC;
  config->defSampleRate = 48000;
  config->outputFormat = FAAD_FMT_16BIT;
  // Implicit SBR output is not upsampled.
  config->dontUpSampleImplicitSBR = 1;
  NeAACDecSetConfiguration(g_aacDecoder, config);
  unsigned long rate = 0;
  unsigned char channels = 0;
  // A negative result means set-up failed; the decoder is then closed and -1 returned.
  if (NeAACDecInit(g_aacDecoder, const_cast<uint8_t*>(firstFrame), static_cast<unsigned long>(length), &rate,
                   &channels) < 0) {
    AACSyncDecoderDeInit();
    return -1;
  }
  app_log(kBlue, "AACSyncDecoderDeInit", "samplerate %d, channels %d\n", static_cast<int>(rate), channels);
  return 0;
}

int AACSyncDecode(const uint8_t* frame, int length, uint8_t* pcmOut, int* pcmSize) {
  if (!g_aacDecoder || !pcmOut || !pcmSize || !adts_frame_ok(frame, length)) return -1;
  NeAACDecFrameInfo info{};
  const auto* pcm = static_cast<const int16_t*>(
      NeAACDecDecode(g_aacDecoder, &info, const_cast<uint8_t*>(frame), static_cast<unsigned long>(length)));
  if (info.error) {
    app_log(kRed, "AACSyncDecode", "%s", NeAACDecGetErrorMessage(info.error));
    return -1;
  }
  if (!pcm || info.samples == 0 || info.channels == 0) {
    *pcmSize = 0;  // nothing to play, rather than the capacity
    return 0;
  }
  // Keeps every info.channels-th sample, which is the first channel: e.g. stereo with 2048 samples
  // gives 1024 samples, 2048 bytes.
  const size_t frames = info.samples / info.channels;
  // Output larger than the capacity is refused as a whole, leaving *pcmSize as given.
  if (frames * sizeof(int16_t) > static_cast<size_t>(*pcmSize)) return -1;
  for (size_t i = 0; i < frames; ++i) std::memcpy(pcmOut + i * sizeof(int16_t), pcm + i * info.channels, sizeof(int16_t));
  *pcmSize = static_cast<int>(frames * sizeof(int16_t));
  return 0;
}

int AACSyncDecoderDeInit() {
  // With no decoder open it only resets the handle, so it can run on every exit path.
  if (g_aacDecoder) NeAACDecClose(g_aacDecoder);
  g_aacDecoder = nullptr;
  return 0;
}
