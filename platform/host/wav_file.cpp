/*
 * Reads and writes mono 16-bit PCM WAV files with little-endian byte helpers. The reader loads the
 * whole file, walks the RIFF chunks after the 12-byte header and takes a data chunk only after a
 * matching fmt chunk. WavAppender writes a 44-byte header as soon as the file opens. Each append
 * seeks to the end to add samples, then rewrites the header at the start with the new sizes.
 */
#include "platform/host/wav_file.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

uint32_t le32(const unsigned char* p) {
  // The top byte is widened first so that shifting it into bit 31 stays unsigned.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

}  // namespace

bool wav_read_mono16(const std::string& path, unsigned rate, std::vector<int16_t>* samples) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return false;
  bool format_ok = false;
  size_t pos = 12;
  // Stops once fewer than 8 bytes remain for a chunk header.
  while (bytes.size() - pos >= 8) {
    const unsigned char* chunk = bytes.data() + pos;
    size_t size = le32(chunk + 4);
    size_t body = pos + 8;
    if (size > bytes.size() - body) size = bytes.size() - body;  // streamed files leave it open
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16) return false;
      const unsigned char* f = bytes.data() + body;
      // Requires format tag 1 (PCM), one channel, exactly the requested rate and 16 bits per
      // sample; a later fmt chunk replaces this result.
      format_ok = le16(f) == 1 && le16(f + 2) == 1 && le32(f + 4) == rate && le16(f + 14) == 16;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!format_ok) return false;
      // An odd byte count drops the last byte, e.g. 1001 bytes give 500 samples.
      samples->resize(size / 2);
      for (size_t i = 0; i < samples->size(); ++i)
        (*samples)[i] = static_cast<int16_t>(le16(bytes.data() + body + 2 * i));
      return true;
    }
    // Chunk bodies are padded to even length, so an odd size skips one more byte.
    pos = body + size + (size & 1);
  }
  return false;
}

// If the open fails, file_ stays null, ok() returns false and append does nothing.
WavAppender::WavAppender(const std::string& path, unsigned rate) : path_(path), rate_(rate) {
  file_ = std::fopen(path.c_str(), "wb");
  if (file_) write_header();
}

WavAppender::~WavAppender() {
  if (file_) std::fclose(file_);
}

void WavAppender::append(const int16_t* pcm, size_t count) {
  if (!file_ || count == 0) return;
  std::vector<unsigned char> out(count * 2);
  for (size_t i = 0; i < count; ++i) put16(&out[2 * i], static_cast<uint16_t>(pcm[i]));
  // Needed because write_header leaves the position just after the header.
  std::fseek(file_, 0, SEEK_END);
  std::fwrite(out.data(), 1, out.size(), file_);
  samples_ += count;
  write_header();
}

void WavAppender::write_header() {
  unsigned char h[44];
  const uint32_t data_bytes = static_cast<uint32_t>(samples_ * 2);
  std::memcpy(h, "RIFF", 4);
  // Counts everything after these 8 bytes, e.g. 1000 samples give 2000 data bytes and 2036 here.
  put32(h + 4, 36 + data_bytes);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, 1);  // PCM
  put16(h + 22, 1);  // mono
  put32(h + 24, rate_);
  // Byte rate and block align use 2 bytes per frame of one 16-bit sample.
  put32(h + 28, rate_ * 2);
  put16(h + 32, 2);
  put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, data_bytes);
  std::fseek(file_, 0, SEEK_SET);
  std::fwrite(h, 1, sizeof h, file_);
  // Flushes so the file on disk always has a header that matches its samples.
  std::fflush(file_);
}
