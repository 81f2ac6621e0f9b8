#pragma once
// Host only: what the simulated microphone hears and what the simulated
// speaker has played. Both run on one sample clock in real time at the AI rate.
//
// Microphone = source + echo. The source is a 1 kHz tone of amplitude 8000
// from power-on (a test signal, as the camera's colour bars) until a test sets
// another; the echo is the speaker's output delayed and attenuated. Each
// captured frame comes with the undelayed speaker output of the same interval
// as its echo reference.
//
// The speaker is a real-time sink: queued blocks are played at the AO rate and
// their samples appended, in order, to "<board root>/.board/speaker.wav". A new
// file is begun whenever the device is enabled at another rate than the file's:
// "speaker.1.wav", "speaker.2.wav", ... (see audio_sim_speaker_files). At an
// AO rate above the AI rate the echo takes the speaker's latest sample of each
// AI sample period.
#include <string>
#include <vector>

// The AI block runs at 8000 Hz only (mono, 16-bit), the AO block at any of
// the listed rates (mono, 16-bit).
void audio_sim_mic_silence();
void audio_sim_mic_tone(double frequencyHz, int amplitude);
// Mono 16-bit PCM WAV at the AI rate, heard once from the next captured sample,
// then silence. -1 when the file cannot be read or has another format.
int audio_sim_mic_wav(const std::string& path);

// Speaker-to-microphone path; attenuation in dB (> 0 quieter).
void audio_sim_echo(int delayMs, double attenuationDb);
void audio_sim_echo_off();

struct AudioSimSpeakerFile {
  std::string path;
  unsigned rate;
  unsigned long samples;  // played so far
};
std::vector<AudioSimSpeakerFile> audio_sim_speaker_files();

// Settings without a read call of their own.
struct AudioSimSettings {
  int aoSrcGain;
  int aiVqeVolume;
};
AudioSimSettings audio_sim_settings();

// Back to power-on: both blocks disabled with their default attributes and
// settings, the microphone's test tone without echo, and no speaker file (the
// files written stay on disk). Called while no thread uses the blocks.
void audio_sim_reset();
