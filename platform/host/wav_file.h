#pragma once
// Mono 16-bit PCM WAV files of the simulated microphone and speaker.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Reads a mono 16-bit PCM WAV at the given rate; false on any other content.
bool wav_read_mono16(const std::string& path, unsigned rate, std::vector<int16_t>* samples);

// A WAV file that grows as samples are appended; its header is rewritten after
// every append, so the file is complete at any moment.
class WavAppender {
 public:
  WavAppender(const std::string& path, unsigned rate);
  ~WavAppender();
  WavAppender(const WavAppender&) = delete;
  WavAppender& operator=(const WavAppender&) = delete;

  bool ok() const { return file_ != nullptr; }
  unsigned rate() const { return rate_; }
  unsigned long samples() const { return samples_; }
  const std::string& path() const { return path_; }
  void append(const int16_t* pcm, size_t count);

 private:
  void write_header();
  std::string path_;
  unsigned rate_;
  unsigned long samples_ = 0;
  FILE* file_ = nullptr;
};
