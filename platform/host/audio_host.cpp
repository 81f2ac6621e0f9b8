// Host stand-in of the SoC's audio input and output blocks: a microphone fed
// by a tone (a steady test tone from power-on) or WAV file plus the speaker's
// echo, and a speaker that plays its buffer queue in real time into WAV files
// below the board root.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <numbers>
#include <thread>

#include "platform/audio_sim.h"
#include "platform/board_root.h"
#include "platform/host/wav_file.h"
#include "platform/mi_ai.h"
#include "platform/mi_ao.h"

namespace {

using Clock = std::chrono::steady_clock;

// One tick is one sample period of this clock, 125 µs. AI frames, the echo history and the AO
// schedule are all counted in ticks.
constexpr unsigned kClockRate = 8000;     // the sample clock, also the AI rate
// 16384 ticks is about 2.05 s. The oldest slot capture reads is n - 1 + echoDelay ticks behind the
// newest one, at most 4095 + 8000. That is below 16384, so that slot has not yet been overwritten.
constexpr size_t kHistory = 2 * 8192;     // speaker output kept for the echo path (> 2 s)
constexpr int kMaxEchoDelayMs = 1000;
// MI_AO_SendFrame waits or fails once this many blocks are queued. MI_AO_QueryChnStat reports free
// and busy counts against it.
constexpr MI_U32 kAoQueueBuffers = 64;
// Upper bound on the AI u32PtNumPerFrm, checked in check_attr.
constexpr MI_U32 kMaxFrameSamples = 4096;
constexpr unsigned kAoRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
// What the microphone hears from power-on, as the camera shows its colour bars:
// a path that carries the sound is heard to do so.
constexpr double kTestToneHz = 1000;
constexpr int kTestToneAmplitude = 8000;  // about -12 dBFS

// Power-on attributes: 8000 Hz, mono, 16-bit, 320 samples per frame (40 ms). MI_AI_GetFrame keeps
// 6 complete frames before it drops older ones.
MI_AUDIO_Attr_t default_attr() {
  MI_AUDIO_Attr_t a{};
  a.eSamplerate = kClockRate;
  a.eBitwidth = E_MI_AUDIO_BIT_WIDTH_16;
  a.eSoundmode = E_MI_AUDIO_SOUND_MODE_MONO;
  a.u32FrmNum = 6;
  a.u32PtNumPerFrm = 320;
  a.u32ChnCnt = 1;
  return a;
}

// mic_source reads source, frequency, amplitude, wav and wavStart at every tick. wavStart is the
// tick of the WAV's first sample. echoGain is a linear factor, not dB.
struct Mic {
  enum class Source { Silence, Tone, Wav } source = Source::Tone;
  double frequency = kTestToneHz;
  int amplitude = kTestToneAmplitude;
  std::vector<int16_t> wav;
  uint64_t wavStart = 0;
  bool echo = false;
  uint64_t echoDelay = 0;  // ticks
  double echoGain = 0;
};

// What the AI and AO blocks have alike: attributes, device and channel 0.
struct Block {
  MI_AUDIO_Attr_t attr = default_attr();
  bool enabled = false;
  bool chnEnabled = false;
};

// pcm and ref back the frame handed out by MI_AI_GetFrame. held keeps a second GetFrame from
// overwriting them until MI_AI_ReleaseFrame clears it.
struct AiDevice : Block {
  int vqeVolume = 0;
  uint64_t start = 0;  // tick of the first frame since the channel was enabled
  uint64_t frame = 0;  // index of the next frame to hand out
  bool held = false;
  std::vector<int16_t> pcm, ref;
};

// queue holds copies of the sent blocks. files.back() is the WAV file being written. A new one is
// added only when the channel starts at a rate other than the last file's.
struct AoDevice : Block {
  MI_S32 volumeDb = 0;
  MI_S32 srcGain = 0;
  MI_AO_AdecAttr_t adec{};
  std::deque<std::vector<int16_t>> queue;
  size_t headPos = 0;     // samples of the front block already played
  uint64_t startTick = 0; // tick at which the channel began to play
  uint64_t played = 0;    // AO samples played since then, silence included
  std::vector<std::unique_ptr<WavAppender>> files;
};

// A single instance with one mutex. Every entry point below takes the mutex before it touches any
// field. history[t % kHistory] is what the speaker gave out at tick t, for every t below advanced.
struct AudioSim {
  std::mutex mutex;
  const Clock::time_point origin = Clock::now();
  uint64_t advanced = 0;  // ticks the speaker has been played to
  std::array<int16_t, kHistory> history{};
  Mic mic;
  AiDevice ai;
  AoDevice ao;
};

// Lives as long as the process: threads may still use it while statics go.
AudioSim& sim() {
  static AudioSim& s = *new AudioSim;
  return s;
}

// Microseconds since origin × 8000 / 1,000,000, rounded down. For example, 1,000,130 µs gives tick
// 8001.
uint64_t tick_now(const AudioSim& s) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - s.origin).count();
  return static_cast<uint64_t>(us) * kClockRate / 1000000;
}

Clock::time_point tick_time(const AudioSim& s, uint64_t tick) {
  // Inverse of tick_now. The extra microsecond puts the time strictly after the tick's start, so
  // tick_now at or after the result gives at least tick.
  return s.origin + std::chrono::microseconds(tick * 1000000 / kClockRate + 1);
}

bool ao_playing(const AoDevice& ao) { return ao.enabled && ao.chnEnabled; }

// Plays the speaker up to `target` ticks: pops queued samples at the AO rate
// into the WAV file and notes, per tick, what the speaker gave out.
void advance(AudioSim& s, uint64_t target) {
  AoDevice& ao = s.ao;
  std::vector<int16_t> out;
  for (; s.advanced < target; ++s.advanced) {
    // Nothing to play: every remaining tick up to target is silence in history. Only up to
    // kHistory slots are cleared, since the ring has no more, and advanced jumps straight to
    // target.
    if (!ao_playing(ao) || ao.queue.empty()) {
      const uint64_t left = target - s.advanced;
      for (uint64_t i = 0; i < std::min<uint64_t>(left, kHistory); ++i)
        s.history[(s.advanced + i) % kHistory] = 0;
      s.advanced = target;
      break;
    }
    // AO samples due by the end of this tick, counted from startTick. With AO at 16000 Hz,
    // startTick 100 and advanced 109, (110 - 100) × 16000 / 8000 = 20 samples are due. At 44100 Hz
    // each tick takes 5 or 6 samples.
    const uint64_t due = (s.advanced + 1 - ao.startTick) * ao.attr.eSamplerate / kClockRate;
    int16_t sample = 0;
    for (; ao.played < due; ++ao.played) {
      // If the queue runs dry inside the tick, played still counts the due samples. They are
      // skipped as silence and not written to the file.
      if (ao.queue.empty()) continue;
      sample = ao.queue.front()[ao.headPos++];
      out.push_back(sample);
      if (ao.headPos == ao.queue.front().size()) {
        ao.queue.pop_front();
        ao.headPos = 0;
      }
    }
    // The last sample popped in this tick stands for the whole tick in the echo path. When none
    // was popped it is 0.
    s.history[s.advanced % kHistory] = sample;
  }
  if (ao_playing(ao)) {
    // After an idle stretch, played catches up with the clock. Blocks queued later then play from
    // now, instead of making up the idle time in one burst.
    ao.played = std::max<uint64_t>(ao.played, (target - ao.startTick) * ao.attr.eSamplerate / kClockRate);
    // All samples popped in this call go to the file in one append. files is never empty here,
    // because ao_begin_play adds a file before chnEnabled can make ao_playing true.
    if (!out.empty()) ao.files.back()->append(out.data(), out.size());
  }
}

void advance_now(AudioSim& s) { advance(s, tick_now(s)); }

// The tone's phase comes from the absolute tick, so consecutive frames join without a jump. The
// WAV plays once from wavStart and is 0 before and after.
int16_t mic_source(const Mic& m, uint64_t tick) {
  switch (m.source) {
    case Mic::Source::Tone:
      return static_cast<int16_t>(std::lround(
          m.amplitude * std::sin(2 * std::numbers::pi * m.frequency * static_cast<double>(tick) / kClockRate)));
    case Mic::Source::Wav:
      if (tick >= m.wavStart && tick - m.wavStart < m.wav.size()) return m.wav[tick - m.wavStart];
      return 0;
    case Mic::Source::Silence:
      break;
  }
  return 0;
}

// Rounds and saturates. A tone at 8000 plus an echo at 30000 gives 32767 rather than wrapping.
int16_t clamp16(double v) { return static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L)); }

// Fills the held frame of the AI channel with the samples of ticks [from, from + n).
void capture(AudioSim& s, uint64_t from) {
  AiDevice& ai = s.ai;
  const size_t n = ai.attr.u32PtNumPerFrm;
  ai.pcm.resize(n);
  ai.ref.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t t = from + i;
    double v = mic_source(s.mic, t);
    if (s.mic.echo && t >= s.mic.echoDelay) v += s.mic.echoGain * s.history[(t - s.mic.echoDelay) % kHistory];
    ai.pcm[i] = clamp16(v);
    ai.ref[i] = s.history[t % kHistory];
  }
}

// The frame points into pcm, which stays valid until the next capture. u32Len is in bytes: 320
// samples give 640.
void fill_frame(MI_AUDIO_Frame_t* f, std::vector<int16_t>& pcm, uint64_t timestampUs) {
  *f = MI_AUDIO_Frame_t{};
  f->eBitwidth = E_MI_AUDIO_BIT_WIDTH_16;
  f->eSoundmode = E_MI_AUDIO_SOUND_MODE_MONO;
  f->apVirAddr[0] = pcm.data();
  f->u64TimeStamp = timestampUs;
  f->u32Len = static_cast<MI_U32>(pcm.size() * sizeof(int16_t));
}

// Index 0 gives "speaker.wav", index 1 gives "speaker.1.wav", and so on.
std::string speaker_path(size_t index) {
  std::string name = index == 0 ? "speaker.wav" : "speaker." + std::to_string(index) + ".wav";
  return plat_path("/.board/" + name);
}

// Callers advance to the current tick first, so the play clock starts at now. Blocks queued before
// the start are dropped. The last file is reused when its rate matches. Otherwise a new file is
// named by the count of files so far.
void ao_begin_play(AudioSim& s) {
  AoDevice& ao = s.ao;
  ao.startTick = s.advanced;
  ao.played = 0;
  ao.headPos = 0;
  ao.queue.clear();
  if (!ao.files.empty() && ao.files.back()->rate() == ao.attr.eSamplerate) return;
  std::error_code ec;
  std::filesystem::create_directories(plat_path("/.board"), ec);
  ao.files.push_back(std::make_unique<WavAppender>(speaker_path(ao.files.size()), ao.attr.eSamplerate));
}

// AI accepts only 8000 Hz and a frame size of 1..4096. AO accepts any rate in kAoRates. Both must
// be mono and 16-bit.
MI_S32 check_attr(const MI_AUDIO_Attr_t* attr, bool ai) {
  if (!attr) return MI_ERR_AUDIO_NULL_PTR;
  const bool rate_ok = ai ? attr->eSamplerate == kClockRate
                          : std::find(std::begin(kAoRates), std::end(kAoRates), attr->eSamplerate) != std::end(kAoRates);
  if (!rate_ok || attr->eBitwidth != E_MI_AUDIO_BIT_WIDTH_16 || attr->eSoundmode != E_MI_AUDIO_SOUND_MODE_MONO)
    return MI_ERR_AUDIO_ILLEGAL_PARAM;
  if (ai && (attr->u32PtNumPerFrm == 0 || attr->u32PtNumPerFrm > kMaxFrameSamples)) return MI_ERR_AUDIO_ILLEGAL_PARAM;
  return 0;
}

MI_S32 check_dev(MI_AUDIO_DEV dev) { return dev == 0 ? 0 : MI_ERR_AUDIO_INVALID_DEVID; }

// Only device 0 and channel 0 exist.
MI_S32 check_chn(MI_AUDIO_DEV dev, MI_S32 chn) {
  if (dev != 0) return MI_ERR_AUDIO_INVALID_DEVID;
  return chn == 0 ? 0 : MI_ERR_AUDIO_INVALID_CHNID;
}


MI_S32 non_null(const void* p) { return p ? 0 : MI_ERR_AUDIO_NULL_PTR; }
MI_S32 in_range(MI_S32 v, MI_S32 lo, MI_S32 hi) { return v >= lo && v <= hi ? 0 : MI_ERR_AUDIO_ILLEGAL_PARAM; }

// Runs `body` on the locked simulation unless one of the checks failed.
template <class Body>
MI_S32 locked(std::initializer_list<MI_S32> checks, Body&& body) {
  for (MI_S32 rc : checks)
    if (rc) return rc;
  AudioSim& s = sim();
  std::lock_guard lock(s.mutex);
  return body(s);
}

MI_S32 set_attr(Block& b, const MI_AUDIO_Attr_t* attr) {
  // Attributes are fixed while the device is enabled; it has to be disabled first.
  if (b.enabled) return MI_ERR_AUDIO_NOT_PERM;
  b.attr = *attr;
  return 0;
}

MI_S32 get_attr(const Block& b, MI_AUDIO_Attr_t* attr) {
  *attr = b.attr;
  return 0;
}

MI_S32 disable_device(Block& b) {
  // Disabling the device also stops its channel.
  b.enabled = b.chnEnabled = false;
  return 0;
}

}  // namespace

// ---- Audio input ----

MI_S32 MI_AI_SetPubAttr(MI_AUDIO_DEV dev, const MI_AUDIO_Attr_t* attr) {
  return locked({check_dev(dev), check_attr(attr, true)}, [&](AudioSim& s) { return set_attr(s.ai, attr); });
}

MI_S32 MI_AI_GetPubAttr(MI_AUDIO_DEV dev, MI_AUDIO_Attr_t* attr) {
  return locked({check_dev(dev), non_null(attr)}, [&](AudioSim& s) { return get_attr(s.ai, attr); });
}

MI_S32 MI_AI_Enable(MI_AUDIO_DEV dev) {
  return locked({check_dev(dev)}, [](AudioSim& s) {
    s.ai.enabled = true;
    return 0;
  });
}

MI_S32 MI_AI_Disable(MI_AUDIO_DEV dev) {
  return locked({check_dev(dev)}, [](AudioSim& s) { return disable_device(s.ai); });
}

MI_S32 MI_AI_DeInitDev(void) { return MI_AI_Disable(0); }

// A repeated enable keeps the stream position. Only the first enable resets the start tick and
// frame index.
MI_S32 MI_AI_EnableChn(MI_AUDIO_DEV dev, MI_AI_CHN chn) {
  return locked({check_chn(dev, chn)}, [](AudioSim& s) {
    if (!s.ai.enabled) return MI_ERR_AUDIO_NOT_ENABLED;
    if (!s.ai.chnEnabled) {
      s.ai.chnEnabled = true;
      s.ai.start = tick_now(s);
      s.ai.frame = 0;
    }
    return 0;
  });
}

MI_S32 MI_AI_DisableChn(MI_AUDIO_DEV dev, MI_AI_CHN chn) {
  return locked({check_chn(dev, chn)}, [](AudioSim& s) {
    s.ai.chnEnabled = false;
    return 0;
  });
}

MI_S32 MI_AI_SetVqeVolume(MI_AUDIO_DEV dev, MI_AI_CHN chn, MI_S32 volume) {
  return locked({check_chn(dev, chn), in_range(volume, 0, 21)}, [&](AudioSim& s) {
    s.ai.vqeVolume = volume;
    return 0;
  });
}

// Only checks the ids; there is no VQE state to clear.
MI_S32 MI_AI_DisableVqe(MI_AUDIO_DEV dev, MI_AI_CHN chn) { return check_chn(dev, chn); }

MI_S32 MI_AI_GetFrame(MI_AUDIO_DEV dev, MI_AI_CHN chn, MI_AUDIO_Frame_t* frame, MI_AUDIO_AecFrame_t* aec,
                      MI_S32 timeoutMs) {
  if (MI_S32 rc = check_chn(dev, chn)) return rc;
  if (!frame) return MI_ERR_AUDIO_NULL_PTR;
  AudioSim& s = sim();
  std::unique_lock lock(s.mutex);
  AiDevice& ai = s.ai;
  if (!ai.chnEnabled) return MI_ERR_AUDIO_NOT_ENABLED;
  if (ai.held) return MI_ERR_AUDIO_BUSY;
  const uint64_t n = ai.attr.u32PtNumPerFrm;
  // Frames the block could not keep are lost, as on the board.
  const uint64_t complete = (tick_now(s) - ai.start) / n;
  // With n = 320 and u32FrmNum = 6: 4000 ticks after start, 12 frames are complete. If frame is 3,
  // then 12 > 9, so frame jumps to 6 and frames 3–5 are lost.
  const uint64_t kept = std::max<MI_U32>(ai.attr.u32FrmNum, 1);
  if (complete > ai.frame + kept) ai.frame = complete - kept;
  const uint64_t from = ai.start + ai.frame * n;
  // The frame is ready once its last tick has passed.
  const auto ready = tick_time(s, from + n);
  if (Clock::now() < ready) {
    // A timeout of 0 never waits, a negative one waits until the frame is ready, and a positive
    // one caps the wait.
    if (timeoutMs == 0) return MI_ERR_AUDIO_BUF_EMPTY;
    auto until = ready;
    if (timeoutMs > 0) until = std::min(until, Clock::now() + std::chrono::milliseconds(timeoutMs));
    // The lock is released during the sleep so other calls can go on. The state is then checked
    // again, because the channel may have been disabled or another thread may hold a frame.
    lock.unlock();
    std::this_thread::sleep_until(until);
    lock.lock();
    if (!ai.chnEnabled) return MI_ERR_AUDIO_NOT_ENABLED;
    if (ai.held) return MI_ERR_AUDIO_BUSY;
    if (Clock::now() < ready) return MI_ERR_AUDIO_BUF_EMPTY;
  }
  // The speaker is played up to the frame's end before capture, so echo and reference exist for
  // each of its ticks.
  advance(s, from + n);
  capture(s, from);
  ++ai.frame;
  ai.held = true;
  // The stamp is the frame's completion time as steady_clock microseconds since its epoch.
  const auto stamp = std::chrono::duration_cast<std::chrono::microseconds>(ready.time_since_epoch()).count();
  fill_frame(frame, ai.pcm, static_cast<uint64_t>(stamp));
  if (aec) {
    fill_frame(&aec->stRefFrame, ai.ref, static_cast<uint64_t>(stamp));
    aec->bValid = 1;
  }
  return 0;
}


MI_S32 MI_AI_ReleaseFrame(MI_AUDIO_DEV dev, MI_AI_CHN chn, MI_AUDIO_Frame_t* frame, MI_AUDIO_AecFrame_t*) {
  return locked({check_chn(dev, chn), non_null(frame)}, [&](AudioSim& s) {
    // Only the frame currently handed out is accepted, recognised by its data pointer.
    if (!s.ai.held || frame->apVirAddr[0] != s.ai.pcm.data()) return MI_ERR_AUDIO_ILLEGAL_PARAM;
    s.ai.held = false;
    return 0;
  });
}

// ---- Audio output ----

MI_S32 MI_AO_SetPubAttr(MI_AUDIO_DEV dev, const MI_AUDIO_Attr_t* attr) {
  return locked({check_dev(dev), check_attr(attr, false)}, [&](AudioSim& s) { return set_attr(s.ao, attr); });
}

MI_S32 MI_AO_GetPubAttr(MI_AUDIO_DEV dev, MI_AUDIO_Attr_t* attr) {
  return locked({check_dev(dev), non_null(attr)}, [&](AudioSim& s) { return get_attr(s.ao, attr); });
}

// No WAV file is chosen here; MI_AO_EnableChn does that, at the attributes in force then.
MI_S32 MI_AO_Enable(MI_AUDIO_DEV dev) {
  return locked({check_dev(dev)}, [](AudioSim& s) {
    s.ao.enabled = true;
    return 0;
  });
}

MI_S32 MI_AO_Disable(MI_AUDIO_DEV dev) {
  return locked({check_dev(dev)}, [](AudioSim& s) {
    // Whatever was due up to now reaches the file before the queue is dropped.
    advance_now(s);
    s.ao.queue.clear();
    return disable_device(s.ao);
  });
}

MI_S32 MI_AO_DeInitDev(void) { return MI_AO_Disable(0); }

MI_S32 MI_AO_EnableChn(MI_AUDIO_DEV dev, MI_AO_CHN chn) {
  return locked({check_chn(dev, chn)}, [](AudioSim& s) {
    if (!s.ao.enabled) return MI_ERR_AUDIO_NOT_ENABLED;
    if (s.ao.chnEnabled) return 0;
    // Must run before ao_begin_play, which takes s.advanced as the start tick.
    advance_now(s);
    s.ao.chnEnabled = true;
    ao_begin_play(s);
    return 0;
  });
}

MI_S32 MI_AO_DisableChn(MI_AUDIO_DEV dev, MI_AO_CHN chn) {
  return locked({check_chn(dev, chn)}, [](AudioSim& s) {
    // Samples due up to now are played; everything still queued is discarded.
    advance_now(s);
    s.ao.chnEnabled = false;
    s.ao.queue.clear();
    return 0;
  });
}

MI_S32 MI_AO_SetVolume(MI_AUDIO_DEV dev, MI_S32 volumeDb) {
  return locked({check_dev(dev), in_range(volumeDb, -60, 30)}, [&](AudioSim& s) {
    s.ao.volumeDb = volumeDb;
    return 0;
  });
}

MI_S32 MI_AO_GetVolume(MI_AUDIO_DEV dev, MI_S32* volumeDb) {
  return locked({check_dev(dev), non_null(volumeDb)}, [&](AudioSim& s) {
    *volumeDb = s.ao.volumeDb;
    return 0;
  });
}

// Stored without a range check; tests read it through audio_sim_settings.
MI_S32 MI_AO_SetSrcGain(MI_AUDIO_DEV dev, MI_S32 gain) {
  return locked({check_dev(dev)}, [&](AudioSim& s) {
    s.ao.srcGain = gain;
    return 0;
  });
}

MI_S32 MI_AO_SetAdecAttr(MI_AUDIO_DEV dev, MI_AO_CHN chn, const MI_AO_AdecAttr_t* attr) {
  return locked({check_chn(dev, chn), non_null(attr)}, [&](AudioSim& s) {
    s.ao.adec = *attr;
    return 0;
  });
}

MI_S32 MI_AO_GetAdecAttr(MI_AUDIO_DEV dev, MI_AO_CHN chn, MI_AO_AdecAttr_t* attr) {
  return locked({check_chn(dev, chn), non_null(attr)}, [&](AudioSim& s) {
    *attr = s.ao.adec;
    return 0;
  });
}

MI_S32 MI_AO_DisableAdec(MI_AUDIO_DEV dev, MI_AO_CHN chn) { return check_chn(dev, chn); }

MI_S32 MI_AO_SendFrame(MI_AUDIO_DEV dev, MI_AO_CHN chn, const MI_AUDIO_Frame_t* frame, MI_S32 timeoutMs) {
  if (MI_S32 rc = check_chn(dev, chn)) return rc;
  // A zero-length frame is accepted and queues nothing. A length that is an odd number of bytes is
  // refused.
  if (!frame || (frame->u32Len && !frame->apVirAddr[0])) return MI_ERR_AUDIO_NULL_PTR;
  if (frame->u32Len % sizeof(int16_t)) return MI_ERR_AUDIO_ILLEGAL_PARAM;
  AudioSim& s = sim();
  std::unique_lock lock(s.mutex);
  AoDevice& ao = s.ao;
  // The deadline applies only for timeoutMs >= 0. A negative timeout waits as long as the queue
  // stays full.
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    if (!ao_playing(ao)) return MI_ERR_AUDIO_NOT_ENABLED;
    advance_now(s);
    if (ao.queue.size() < kAoQueueBuffers) break;
    // The front block is done when its last sample is due.
    const uint64_t end = ao.played + ao.queue.front().size() - ao.headPos;
    // The front block's end, in AO samples, is converted to ticks rounding up. At 44100 Hz, 441
    // samples give 80 ticks and 442 give 81.
    auto until = tick_time(s, ao.startTick + (end * kClockRate + ao.attr.eSamplerate - 1) / ao.attr.eSamplerate);
    if (timeoutMs >= 0) {
      if (Clock::now() >= deadline) return MI_ERR_AUDIO_BUF_FULL;
      until = std::min(until, deadline);
    }
    // The lock is released while waiting; each pass checks again that the channel still plays.
    lock.unlock();
    std::this_thread::sleep_until(until);
    lock.lock();
  }
  const auto* pcm = static_cast<const int16_t*>(frame->apVirAddr[0]);
  // The samples are copied, so the caller's buffer is free again on return.
  if (frame->u32Len) ao.queue.emplace_back(pcm, pcm + frame->u32Len / sizeof(int16_t));
  return 0;
}


MI_S32 MI_AO_ClearChnBuf(MI_AUDIO_DEV dev, MI_AO_CHN chn) {
  return locked({check_chn(dev, chn)}, [](AudioSim& s) {
    if (!ao_playing(s.ao)) return MI_ERR_AUDIO_NOT_ENABLED;
    // What was due is played before the rest is discarded.
    advance_now(s);
    s.ao.queue.clear();
    s.ao.headPos = 0;
    return 0;
  });
}

MI_S32 MI_AO_QueryChnStat(MI_AUDIO_DEV dev, MI_AO_CHN chn, MI_AO_ChnState_t* state) {
  return locked({check_chn(dev, chn), non_null(state)}, [&](AudioSim& s) {
    if (!ao_playing(s.ao)) return MI_ERR_AUDIO_NOT_ENABLED;
    advance_now(s);
    // Counts blocks, not samples; a partly played front block still counts as busy.
    state->u32ChnTotalNum = kAoQueueBuffers;
    state->u32ChnBusyNum = static_cast<MI_U32>(s.ao.queue.size());
    state->u32ChnFreeNum = kAoQueueBuffers - state->u32ChnBusyNum;
    return 0;
  });
}

// ---- Test control ----

void audio_sim_mic_silence() {
  AudioSim& s = sim();
  std::lock_guard lock(s.mutex);
  s.mic.source = Mic::Source::Silence;
}

void audio_sim_mic_tone(double frequencyHz, int amplitude) {
  AudioSim& s = sim();
  std::lock_guard lock(s.mutex);
  s.mic.source = Mic::Source::Tone;
  s.mic.frequency = frequencyHz;
  s.mic.amplitude = amplitude;
}

int audio_sim_mic_wav(const std::string& path) {
  std::vector<int16_t> samples;
  if (!wav_read_mono16(path, kClockRate, &samples)) return -1;
  AudioSim& s = sim();
  std::lock_guard lock(s.mutex);
  s.mic.source = Mic::Source::Wav;
  s.mic.wav = std::move(samples);
  // With the channel on, the WAV starts at the first tick of the next frame GetFrame will hand
  // out. Otherwise it starts at the current tick.
  s.mic.wavStart = s.ai.chnEnabled ? s.ai.start + s.ai.frame * s.ai.attr.u32PtNumPerFrm : tick_now(s);
  return 0;
}

void audio_sim_echo(int delayMs, double attenuationDb) {
  AudioSim& s = sim();
  std::lock_guard lock(s.mutex);
  s.mic.echo = true;
  // The delay is clamped to 0..1000 ms at 8 ticks per ms; 250 ms gives 2000 ticks. An attenuation
  // of 6 dB gives a gain of 10^-0.3 ≈ 0.50.
  s.mic.echoDelay = static_cast<uint64_t>(std::clamp(delayMs, 0, kMaxEchoDelayMs)) * kClockRate / 1000;
  s.mic.echoGain = std::pow(10.0, -attenuationDb / 20);
}

void audio_sim_echo_off() {
  AudioSim& s = sim();
  std::lock_guard lock(s.mutex);
  s.mic.echo = false;
}

std::vector<AudioSimSpeakerFile> audio_sim_speaker_files() {
  AudioSim& s = sim();
  std::lock_guard lock(s.mutex);
  // The speaker is played up to now first, so the sample counts are current.
  advance_now(s);
  std::vector<AudioSimSpeakerFile> out;
  for (const auto& f : s.ao.files) out.push_back({f->path(), f->rate(), f->samples()});
  return out;
}

AudioSimSettings audio_sim_settings() {
  AudioSim& s = sim();
  std::lock_guard lock(s.mutex);
  return {s.ao.srcGain, s.ai.vqeVolume};
}

void audio_sim_reset() {
  AudioSim& s = sim();
  std::lock_guard lock(s.mutex);
  advance_now(s);  // what was due reaches its file before the file is let go
  // advanced and origin are kept, so the tick clock runs on. Replacing ao destroys its
  // WavAppenders.
  s.history.fill(0);
  s.mic = Mic{};
  s.ai = AiDevice{};
  s.ao = AoDevice{};
}
