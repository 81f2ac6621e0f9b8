/*
 * Gives the MP4 tests their outside tools and independent checks: shell commands for ffmpeg and
 * ffprobe, file input and output, and a splitter of Annex B H.264 into NAL units and access units.
 * It also supplies the length-prefixed form the file layer stores, a box walker, and wrappers
 * around the file layer's allocating calls. make_annexb produces a stream, split_annexb groups it,
 * and write_mp4 stores each group through to_avcc, so tests can compare what they read back
 * against those groups. The fixture creates a temporary folder in SetUp; path() names files in it
 * and TearDown deletes it.
 */
#include "tests/mp4/mp4_test_support.h"

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "src/Media/mp4_file.h"
#include "tests/support/temp_dir.h"

CommandResult run_command(const std::string& line) {
  CommandResult r;
  // Only stdout is captured; callers add 2>&1 when they need stderr. If popen fails, status stays
  // -1 and out stays empty.
  FILE* p = popen(line.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  // A child that did not exit normally reports -1 rather than an exit code.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // An unreadable file yields empty bytes.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<Bytes> split_nals(const Bytes& s) {
  std::vector<Bytes> nals;
  size_t i = 0, start = std::string::npos;
  // Start codes are found as 00 00 01, and bytes before the first one are dropped.
  while (i + 3 <= s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (start != std::string::npos) {
        size_t end = i;
        // A 4-byte start code leaves its leading zero at the end of the previous NAL, and one such
        // zero is removed. For example, 67 AA 00 00 00 01 68 gives 67 AA, then 68.
        if (end > start && s[end - 1] == 0) --end;
        nals.emplace_back(s.begin() + start, s.begin() + end);
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  // The last NAL runs to the end of the stream.
  if (start != std::string::npos) nals.emplace_back(s.begin() + start, s.end());
  return nals;
}

H264Stream split_annexb(const Bytes& s) {
  H264Stream out;
  bool hasSlice = false;  // the current unit holds a slice: the next picture starts a new one
  auto start_unit = [&] {
    out.units.emplace_back();
    hasSlice = false;
  };
  for (auto& nal : split_nals(s)) {
    if (nal.empty()) continue;
    // Types 1 and 5 are slices, 5 being an IDR slice; 7 and 8 are parameter sets.
    int type = nal[0] & 0x1F;
    bool slice = type == 1 || type == 5;
    // first_mb_in_slice is the first slice header field and is Exp-Golomb coded, so it is 0
    // exactly when its first bit is 1.
    bool firstSlice = slice && nal.size() > 1 && (nal[1] & 0x80);
    if (type == 7 || type == 8) {
      Bytes& set = type == 7 ? out.sps : out.pps;
      // Only the first set of each kind is kept; repeats before later IDRs are left out of the
      // units.
      if (set.empty()) set = nal;
      // A parameter set after a slice closes that unit, so the next slice starts a new one.
      if (hasSlice) start_unit();
      continue;
    }
    // A new unit starts at the first slice of a picture, or at any non-slice NAL that follows a
    // slice.
    if (out.units.empty() || (hasSlice && (firstSlice || !slice))) start_unit();
    out.units.back().nals.push_back(nal);
    out.units.back().idr |= type == 5;
    hasSlice |= slice;
  }
  // Drops the empty unit left behind when the stream ends with parameter sets after a slice.
  if (!out.units.empty() && out.units.back().nals.empty()) out.units.pop_back();
  return out;
}

Bytes to_avcc(const AccessUnit& unit) {
  Bytes out;
  for (const auto& n : unit.nals) {
    uint32_t len = static_cast<uint32_t>(n.size());
    // A four-byte big-endian length goes before each NAL; for example, 300 bytes give 00 00 01 2C.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(len >> s));
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

std::map<std::string, std::string> ffprobe(const std::string& args, const std::string& file) {
  CommandResult r = run_command("ffprobe -v error -of flat " + args + " '" + file + "'");
  std::map<std::string, std::string> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    // Strips the surrounding quotes from string values.
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    out[line.substr(0, eq)] = value;
  }
  return out;
}

uint32_t adler32(const uint8_t* data, size_t size) {
  uint32_t a = 1, b = 0;
  for (size_t i = 0; i < size; ++i) {
    // 65521 is the largest prime below 2^16. Reducing after each byte keeps a and b small enough
    // for 32-bit arithmetic.
    a = (a + data[i]) % 65521;
    b = (b + a) % 65521;
  }
  return b << 16 | a;
}

namespace {

uint64_t be(const Bytes& f, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | f.at(at + i);
  return v;
}

}  // namespace

long find_box(const Bytes& file, const std::string& path) {
  static const std::set<std::string> containers = {"moov", "trak", "mdia", "minf", "stbl"};
  std::vector<std::string> parts;
  std::stringstream ss(path);
  for (std::string p; std::getline(ss, p, '/');) parts.push_back(p);
  size_t begin = 0, end = file.size();
  for (size_t level = 0; level < parts.size(); ++level) {
    size_t at = begin;
    bool found = false;
    while (at + 8 <= end) {
      uint64_t size = be(file, at, 4);
      size_t header = 8;
      // Size 1 means a 64-bit size follows the type, which makes the header 16 bytes.
      if (size == 1) size = be(file, at + 8, 8), header = 16;
      // Size 0 means the box runs to the end of its enclosing range.
      if (size == 0) size = end - at;
      std::string type(file.begin() + at + 4, file.begin() + at + 8);
      if (type == parts[level]) {
        if (level + 1 == parts.size()) return static_cast<long>(at);
        // A match on the path that is not a known container cannot be entered.
        if (!containers.count(type)) return -1;
        begin = at + header;
        // The search continues only inside the matched box.
        end = at + size;
        found = true;
        break;
      }
      // A size below the header would not advance the walk, so the search ends.
      if (size < 8) return -1;
      at += size;
    }
    if (!found) return -1;
  }
  return -1;
}

ReadSample read_sample(MP4FileHandle file, MP4TrackId track, MP4SampleId id) {
  ReadSample r;
  uint8_t* data = nullptr;
  uint32_t size = 0;
  MP4Duration offset = 0;
  // Null data asks the file layer to allocate the sample buffer.
  r.ok = MP4ReadSample(file, track, id, &data, &size, &r.time, &r.duration, &offset, &r.sync);
  if (r.ok) r.data.assign(data, data + size);
  r.renderOffset = static_cast<int64_t>(offset);
  MP4Free(data);
  return r;
}

ParamSets param_sets(MP4FileHandle file, MP4TrackId track) {
  ParamSets p;
  uint8_t **seq = nullptr, **pict = nullptr;
  uint32_t *seqSize = nullptr, *pictSize = nullptr;
  // The layer hands back null-terminated arrays of sets with parallel arrays of sizes.
  p.ok = MP4GetTrackH264SeqPictHeaders(file, track, &seq, &seqSize, &pict, &pictSize);
  if (!p.ok) return p;
  for (int i = 0; seq[i] != nullptr; ++i) p.sps.emplace_back(seq[i], seq[i] + seqSize[i]);
  for (int i = 0; pict[i] != nullptr; ++i) p.pps.emplace_back(pict[i], pict[i] + pictSize[i]);
  MP4FreeH264SeqPictHeaders(seq, seqSize, pict, pictSize);
  return p;
}

bool write_mp4(const std::string& path, const H264Stream& stream, uint16_t width, uint16_t height) {
  MP4FileHandle f = MP4CreateEx(path.c_str());
  if (f == MP4_INVALID_FILE_HANDLE || !MP4SetTimeScale(f, 90000)) return false;
  const Bytes& sps = stream.sps;
  // Passes bytes 1 to 3 of the SPS, which hold profile_idc, the constraint flags and level_idc.
  MP4TrackId track = MP4AddH264VideoTrack(f, 90000, 90000, width, height, sps[1], sps[2], sps[3], 3);
  MP4SetVideoProfileLevel(f, 0x0F);
  MP4AddH264SequenceParameterSet(f, track, sps.data(), static_cast<uint16_t>(sps.size()));
  MP4AddH264PictureParameterSet(f, track, stream.pps.data(), static_cast<uint16_t>(stream.pps.size()));
  bool ok = track != MP4_INVALID_TRACK_ID;
  for (const auto& unit : stream.units) {
    Bytes sample = to_avcc(unit);
    // The && skips every write after the first failure. 3600 ticks at 90 kHz give 25 frames per
    // second, and the rendering offset is 0.
    ok = ok && MP4WriteSample(f, track, sample.data(), static_cast<uint32_t>(sample.size()), 3600, 0, unit.idr);
  }
  // The file is closed even after a failed write, and a failed close also fails the call.
  return MP4Close(f) && ok;
}

void Mp4Fixture::SetUp() {
  dir = zubo_test::make_temp_dir("mp4");
  ASSERT_FALSE(dir.empty());
}

void Mp4Fixture::TearDown() { std::filesystem::remove_all(dir); }

Bytes Mp4Fixture::make_annexb(int frames, int width, int height) {
  std::string out = path("stream.h264");
  std::ostringstream cmd;
  cmd << "ffmpeg -v error -y -f lavfi -i testsrc=size=" << width << "x" << height << ":rate=25 -frames:v " << frames
      << " -pix_fmt yuv420p -c:v libx264 -g 25 -bf 0 -x264-params repeat-headers=1 -f h264 '" << out << "'";
  // This is an EXPECT, not an ASSERT: a failed ffmpeg run returns empty or partial bytes, and the
  // caller's own checks then fail.
  EXPECT_EQ(run_command(cmd.str()).status, 0) << cmd.str();
  return read_file(out);
}

H264Stream Mp4Fixture::make_stream(int frames, int width, int height) {
  return split_annexb(make_annexb(frames, width, height));
}
