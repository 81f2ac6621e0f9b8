// MP4 writer: ftyp, then the samples in one mdat as they come, then the movie
// box (mvhd, iods, one trak per track with avc1/avcC and the sample tables).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/system.h"
#include "src/Media/mp4_file.h"
#include "src/Media/mp4_file_internal.h"

namespace {

// Writes an MP4 file in one pass. MP4CreateEx writes the ftyp box and reserves room for a header.
// Each MP4WriteSample appends the raw sample bytes at the running end offset and records the
// sample's offset, size, duration, render offset and sync flag. mp4_finish_write then fills in the
// mdat size and appends the moov box built from those records. BoxWriter builds every box in
// memory as big-endian bytes, and nested begin/end pairs fill in the sizes. Every call needs a
// handle that is still in writing mode.
constexpr uint64_t kSecondsFrom1904To1970 = 2082844800;
// The first sample starts this many bytes after mdatStart, so either header form fits at close
// without moving any sample data.
constexpr uint64_t kMdatHeaderRoom = 16;  // "free" + "mdat" headers, or one 64-bit mdat header

// Big-endian byte builder with nested boxes.
class BoxWriter {
 public:
  void u8(uint32_t v) { out_.push_back(static_cast<uint8_t>(v)); }
  void u16(uint32_t v) { u8(v >> 8), u8(v); }
  void u32(uint32_t v) { u16(v >> 16), u16(v); }
  void u64(uint64_t v) { u32(static_cast<uint32_t>(v >> 32)), u32(static_cast<uint32_t>(v)); }
  // Copies exactly four characters, so callers must pass at least four; MP4CreateEx checks this
  // for the brands.
  void fourcc(std::string_view s) { out_.insert(out_.end(), s.begin(), s.begin() + 4); }
  void bytes(const uint8_t* p, size_t n) { out_.insert(out_.end(), p, p + n); }
  void zeros(size_t n) { out_.insert(out_.end(), n, 0); }
  // Records where the box starts and writes a zero size that end() overwrites later. Begins and
  // ends must pair last-in-first-out, because each end() patches the most recently opened box.
  void begin(std::string_view type) {
    open_.push_back(out_.size());
    u32(0);
    fourcc(type);
  }
  void beginFull(std::string_view type, uint8_t version, uint32_t flags) {
    begin(type);
    // Full box header: the version goes in the top byte and the 24-bit flags below it.
    u32(static_cast<uint32_t>(version) << 24 | flags);
  }
  void end() {
    size_t start = open_.back();
    open_.pop_back();
    // The size counts from the box start, so it includes the 8-byte header and everything nested
    // inside. Only 32-bit sizes are written here; the mdat header is written separately.
    uint32_t size = static_cast<uint32_t>(out_.size() - start);
    for (int i = 0; i < 4; ++i) out_[start + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
  }
  const std::vector<uint8_t>& data() const { return out_; }

 private:
  std::vector<uint8_t> out_;
  std::vector<size_t> open_;
};

// Converts a count from one timescale to another through a 128-bit product, so large durations
// don't overflow. For example, 270000 ticks at 90000 converted to 1000 gives 270000 * 1000 / 90000
// = 3000. A zero source scale gives 0.
uint64_t rescale(uint64_t value, uint32_t to, uint32_t from) {
  if (from == 0) return 0;
  return static_cast<uint64_t>(static_cast<unsigned __int128>(value) * to / from);
}

// Times and duration in version 0 (32-bit) or version 1 (64-bit) form.
void put_times(BoxWriter& w, bool v1, uint64_t now) {
  if (v1) {
    // Creation time and modification time are both set to the same moment.
    w.u64(now), w.u64(now);
  } else {
    w.u32(static_cast<uint32_t>(now)), w.u32(static_cast<uint32_t>(now));
  }
}

void put_duration(BoxWriter& w, bool v1, uint64_t d) { v1 ? w.u64(d) : w.u32(static_cast<uint32_t>(d)); }

void put_matrix(BoxWriter& w) {
  // Identity transform: 1.0 in 16.16 fixed point on the diagonal, and 1.0 in 2.30 fixed point for
  // the last entry.
  const uint32_t unity[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (uint32_t v : unity) w.u32(v);
}

void put_avc1(BoxWriter& w, const Mp4Track& t) {
  w.begin("avc1");
  // Six reserved bytes come before the data reference index, then 16 bytes of predefined and
  // reserved fields.
  w.zeros(6);
  w.u16(1);  // data reference index
  w.zeros(16);
  w.u16(t.width), w.u16(t.height);
  w.u32(0x00480000), w.u32(0x00480000);  // 72 dpi
  w.u32(0);
  w.u16(1);  // frame count
  w.zeros(32);  // compressor name
  // Depth 24 and predefined -1 close the visual sample entry.
  w.u16(0x0018), w.u16(0xFFFF);
  w.begin("avcC");
  w.u8(1);
  w.u8(t.profile), w.u8(t.profileCompat), w.u8(t.level);
  // The top six bits are set. The low two hold the NAL length size minus one, which
  // MP4AddH264VideoTrack keeps within 0–3.
  w.u8(0xFC | t.lengthSizeMinusOne);
  // The SPS count shares its byte with three set bits, so it must stay at 31 or below;
  // add_parameter_set enforces that cap.
  w.u8(0xE0 | static_cast<uint32_t>(t.sps.size()));
  // Each parameter set is prefixed by its 16-bit length. Lengths arrive as uint16_t, so they
  // always fit.
  for (const auto& s : t.sps) w.u16(static_cast<uint32_t>(s.size())), w.bytes(s.data(), s.size());
  w.u8(static_cast<uint32_t>(t.pps.size()));
  for (const auto& p : t.pps) w.u16(static_cast<uint32_t>(p.size())), w.bytes(p.data(), p.size());
  w.end();
  w.end();
}

// Run-length table of (count, value) pairs over the samples.
template <typename Value>
std::vector<std::pair<uint32_t, Value>> runs(const std::vector<Mp4Sample>& samples, Value Mp4Sample::*field) {
  std::vector<std::pair<uint32_t, Value>> out;
  // Only neighbouring equal values merge. Durations 3000, 3000, 3000, 1500, 3000 give (3, 3000),
  // (1, 1500), (1, 3000).
  for (const auto& s : samples) {
    if (!out.empty() && out.back().second == s.*field)
      ++out.back().first;
    else
      out.emplace_back(1, s.*field);
  }
  return out;
}

// Chunks: contiguous samples, at most one second of track time each.
struct Chunk {
  uint64_t offset;
  uint32_t samples;
};

std::vector<Chunk> chunks(const Mp4Track& t) {
  std::vector<Chunk> out;
  uint64_t next = 0;
  uint64_t span = 0;
  for (const auto& s : t.samples) {
    // A new chunk starts at the first sample, at any sample that does not directly follow the
    // previous one in the file (another track's sample came between), or once the chunk covers at
    // least timeScale ticks. With timeScale 90000 and 3000-tick samples, 30 samples reach 90000,
    // so the 31st opens the next chunk.
    if (out.empty() || s.offset != next || span >= t.timeScale) {
      out.push_back({s.offset, 0});
      span = 0;
    }
    ++out.back().samples;
    span += s.duration;
    // The offset a contiguous next sample would have.
    next = s.offset + s.size;
  }
  return out;
}

void put_sample_tables(BoxWriter& w, const Mp4Track& t) {
  w.begin("stbl");
  w.beginFull("stsd", 0, 0);
  // There is one sample description, so every stsc entry below points at description 1.
  w.u32(1);
  put_avc1(w, t);
  w.end();

  auto durations = runs(t.samples, &Mp4Sample::duration);
  w.beginFull("stts", 0, 0);
  w.u32(static_cast<uint32_t>(durations.size()));
  for (auto [count, d] : durations) w.u32(count), w.u32(d);
  w.end();

  auto offsets = runs(t.samples, &Mp4Sample::renderOffset);
  // ctts is left out when every render offset is zero. Version 1 lets readers treat the cast
  // values as signed.
  if (offsets.size() > 1 || (offsets.size() == 1 && offsets[0].second != 0)) {
    w.beginFull("ctts", 1, 0);
    w.u32(static_cast<uint32_t>(offsets.size()));
    for (auto [count, o] : offsets) w.u32(count), w.u32(static_cast<uint32_t>(o));
    w.end();
  }

  // Sync sample numbers are 1-based indexes into the track's samples.
  w.beginFull("stss", 0, 0);
  uint32_t syncCount = static_cast<uint32_t>(
      std::count_if(t.samples.begin(), t.samples.end(), [](const Mp4Sample& s) { return s.sync; }));
  w.u32(syncCount);
  for (size_t i = 0; i < t.samples.size(); ++i)
    if (t.samples[i].sync) w.u32(static_cast<uint32_t>(i + 1));
  w.end();

  std::vector<Chunk> list = chunks(t);
  w.beginFull("stsc", 0, 0);
  // stsc gets an entry only where the samples-per-chunk count changes. Chunk sizes 30, 30, 30, 12
  // give entries (1, 30) and (4, 12).
  std::vector<std::pair<uint32_t, uint32_t>> firsts;  // first chunk, samples per chunk
  for (size_t i = 0; i < list.size(); ++i)
    if (firsts.empty() || firsts.back().second != list[i].samples)
      firsts.emplace_back(static_cast<uint32_t>(i + 1), list[i].samples);
  w.u32(static_cast<uint32_t>(firsts.size()));
  for (auto [first, count] : firsts) w.u32(first), w.u32(count), w.u32(1);
  w.end();

  w.beginFull("stsz", 0, 0);
  // A sample size of 0 means each sample's size follows individually.
  w.u32(0);
  w.u32(static_cast<uint32_t>(t.samples.size()));
  for (const auto& s : t.samples) w.u32(s.size);
  w.end();

  // Samples are appended at a growing end offset, so the last chunk has the largest offset. It
  // alone decides whether all offsets are written as 64-bit.
  bool wide = !list.empty() && list.back().offset > UINT32_MAX;
  w.beginFull(wide ? "co64" : "stco", 0, 0);
  w.u32(static_cast<uint32_t>(list.size()));
  for (const auto& c : list) wide ? w.u64(c.offset) : w.u32(static_cast<uint32_t>(c.offset));
  w.end();
  w.end();
}

void put_track(BoxWriter& w, const Mp4File& f, const Mp4Track& t, uint64_t now) {
  // tkhd durations use the movie timescale; mdhd durations use the track's own timescale.
  uint64_t movieDuration = rescale(t.duration, f.timeScale, t.timeScale);
  w.begin("trak");
  // Each box picks version 1 only when its own duration does not fit in 32 bits.
  bool v1 = movieDuration > UINT32_MAX;
  w.beginFull("tkhd", v1 ? 1 : 0, 0x000003);  // enabled, in movie
  put_times(w, v1, now);
  w.u32(t.id);
  w.u32(0);
  put_duration(w, v1, movieDuration);
  w.zeros(8);
  w.u16(0), w.u16(0), w.u16(0), w.u16(0);  // layer, group, volume, reserved
  put_matrix(w);
  // Width and height are stored in 16.16 fixed point.
  w.u32(static_cast<uint32_t>(t.width) << 16), w.u32(static_cast<uint32_t>(t.height) << 16);
  w.end();

  w.begin("mdia");
  v1 = t.duration > UINT32_MAX;
  w.beginFull("mdhd", v1 ? 1 : 0, 0);
  put_times(w, v1, now);
  w.u32(t.timeScale);
  put_duration(w, v1, t.duration);
  // Packed ISO-639 language code with 5 bits per letter.
  w.u16(0x55C4), w.u16(0);  // "und"
  w.end();
  w.beginFull("hdlr", 0, 0);
  w.u32(0);
  // The handler type is the track type, which is the video type for tracks made here.
  w.fourcc(t.type);
  w.zeros(12);
  const char name[] = "VideoHandler";
  // sizeof includes the terminating NUL, which the name field needs.
  w.bytes(reinterpret_cast<const uint8_t*>(name), sizeof name);
  w.end();
  w.begin("minf");
  w.beginFull("vmhd", 0, 1);
  w.zeros(8);
  w.end();
  w.begin("dinf");
  w.beginFull("dref", 0, 0);
  w.u32(1);
  // Flag 1 marks the media as stored in this file, so the entry carries no location.
  w.beginFull("url ", 0, 1);  // media in this file
  w.end();
  w.end();
  w.end();
  put_sample_tables(w, t);
  w.end();
  w.end();
  w.end();
}

std::vector<uint8_t> movie_box(const Mp4File& f) {
  // MP4 times count seconds from 1904, so the Unix time is shifted by the gap between the two
  // epochs.
  uint64_t now = static_cast<uint64_t>(plat_time(nullptr)) + kSecondsFrom1904To1970;
  uint64_t duration = 0;
  MP4TrackId nextId = 1;
  for (const auto& t : f.tracks) {
    // The movie duration is the longest track converted to the movie timescale. The next track id
    // is one past the highest id in use.
    duration = std::max(duration, rescale(t.duration, f.timeScale, t.timeScale));
    nextId = std::max(nextId, t.id + 1);
  }
  BoxWriter w;
  w.begin("moov");
  bool v1 = duration > UINT32_MAX;
  w.beginFull("mvhd", v1 ? 1 : 0, 0);
  put_times(w, v1, now);
  w.u32(f.timeScale);
  put_duration(w, v1, duration);
  w.u32(0x00010000), w.u16(0x0100);  // rate 1.0, volume 1.0
  w.zeros(10);
  put_matrix(w);
  w.zeros(24);
  w.u32(nextId);
  w.end();
  if (f.iods) {
    w.beginFull("iods", 0, 0);
    w.u8(0x10), w.u8(7);  // initial object descriptor, 7 bytes
    w.u16(0x004F);        // id 1, no URL, no inline profiles
    w.u8(0xFF), w.u8(0xFF), w.u8(0xFF);  // OD, scene, audio: none
    // Value stored by MP4SetVideoProfileLevel.
    w.u8(f.videoProfileLevel);
    w.u8(0xFF);  // graphics
    w.end();
  }
  for (const auto& t : f.tracks) put_track(w, f, t, now);
  w.end();
  return w.data();
}

Mp4File* writable(MP4FileHandle file) {
  // Returns nullptr for the invalid handle or for a file that is not in writing mode. Every setter
  // and sample write checks this first.
  return file != MP4_INVALID_FILE_HANDLE && file->writing ? file : nullptr;
}

void add_parameter_set(MP4FileHandle file, MP4TrackId track, const uint8_t* data, uint16_t len,
                       std::vector<std::vector<uint8_t>> Mp4Track::*sets) {
  // Copies the set into the track's SPS or PPS list, chosen by the member pointer. An unknown
  // track, null data, zero length, a byte-identical duplicate or a 32nd entry is dropped silently.
  Mp4Track* t = writable(file) ? mp4_find_track(file, track) : nullptr;
  if (t == nullptr || data == nullptr || len == 0) return;
  std::vector<uint8_t> set(data, data + len);
  auto& list = t->*sets;
  if (list.size() < 31 && std::find(list.begin(), list.end(), set) == list.end()) list.push_back(std::move(set));
}

}  // namespace

MP4FileHandle MP4CreateEx(const char* fileName, uint32_t /*flags*/, int addFtyp, int addIods,
                          const char* majorBrand, uint32_t minorVersion,
                          const char* const* compatibleBrands, uint32_t compatibleBrandsCount) {
  // flags is ignored. All brand checks run before the open call, so invalid brands leave no file
  // behind.
  if (fileName == nullptr) return MP4_INVALID_FILE_HANDLE;
  BoxWriter head;
  if (addFtyp) {
    const char* const defaults[] = {"mp42", "isom"};
    // Both the list and its count are replaced only when the pointer is null. A null entry, or any
    // brand that is not exactly four characters long, fails.
    if (compatibleBrands == nullptr) compatibleBrands = defaults, compatibleBrandsCount = 2;
    for (uint32_t i = 0; i < compatibleBrandsCount; ++i)
      if (compatibleBrands[i] == nullptr || std::strlen(compatibleBrands[i]) != 4) return MP4_INVALID_FILE_HANDLE;
    if (majorBrand == nullptr) majorBrand = "mp42";
    if (std::strlen(majorBrand) != 4) return MP4_INVALID_FILE_HANDLE;
    head.begin("ftyp");
    head.fourcc(majorBrand);
    head.u32(minorVersion);
    for (uint32_t i = 0; i < compatibleBrandsCount; ++i) head.fourcc(compatibleBrands[i]);
    head.end();
  }
  int fd = ::open(fileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return MP4_INVALID_FILE_HANDLE;
  auto* f = new Mp4File;
  f->fd = fd;
  f->writing = true;
  f->iods = addIods != 0;
  // The mdat region starts right after ftyp, or at 0 when there is no ftyp. With the default
  // brands, ftyp is 8 + 4 + 4 + 2 * 4 = 24 bytes, so mdatStart is 24 and the first sample lands at
  // 40.
  f->mdatStart = head.data().size();
  f->end = f->mdatStart + kMdatHeaderRoom;
  // Placeholder "free" box and an empty mdat; completed at close.
  head.u32(8), head.fourcc("free"), head.u32(8), head.fourcc("mdat");
  // If the header cannot be written, the descriptor is closed and the handle freed, but the newly
  // created file stays on disk.
  if (!mp4_pwrite_all(fd, head.data().data(), head.data().size(), 0)) {
    ::close(fd);
    delete f;
    return MP4_INVALID_FILE_HANDLE;
  }
  return f;
}

bool MP4SetTimeScale(MP4FileHandle file, uint32_t timeScale) {
  // Sets the movie timescale used for the mvhd and tkhd durations. Zero is rejected.
  if (writable(file) == nullptr || timeScale == 0) return false;
  file->timeScale = timeScale;
  return true;
}

MP4TrackId MP4AddH264VideoTrack(MP4FileHandle file, uint32_t timeScale, MP4Duration sampleDuration,
                                uint16_t width, uint16_t height, uint8_t AVCProfileIndication,
                                uint8_t profileCompat, uint8_t AVCLevelIndication,
                                uint8_t sampleLenFieldSizeMinusOne) {
  if (writable(file) == nullptr || timeScale == 0 || sampleLenFieldSizeMinusOne > 3 ||
      file->tracks.size() >= MP4_MAX_TRACKS)
    return MP4_INVALID_TRACK_ID;
  Mp4Track t;
  // Ids follow the order tracks are added: the first track gets 1, the second 2, and so on.
  t.id = static_cast<MP4TrackId>(file->tracks.size() + 1);
  std::memcpy(t.type, MP4_VIDEO_TRACK_TYPE, 4);
  t.timeScale = timeScale;
  // MP4WriteSample uses this when a sample arrives with MP4_INVALID_DURATION.
  t.sampleDuration = sampleDuration;
  t.width = width;
  t.height = height;
  t.avc = true;
  t.profile = AVCProfileIndication;
  t.profileCompat = profileCompat;
  t.level = AVCLevelIndication;
  t.lengthSizeMinusOne = sampleLenFieldSizeMinusOne;
  file->tracks.push_back(std::move(t));
  return file->tracks.back().id;
}

void MP4SetVideoProfileLevel(MP4FileHandle file, uint8_t value) {
  // Stored for the iods box, which is written only when the file was created with addIods.
  if (writable(file) != nullptr) file->videoProfileLevel = value;
}

void MP4AddH264SequenceParameterSet(MP4FileHandle file, MP4TrackId track, const uint8_t* sequence,
                                    uint16_t sequenceLen) {
  add_parameter_set(file, track, sequence, sequenceLen, &Mp4Track::sps);
}

void MP4AddH264PictureParameterSet(MP4FileHandle file, MP4TrackId track, const uint8_t* picture,
                                   uint16_t pictureLen) {
  add_parameter_set(file, track, picture, pictureLen, &Mp4Track::pps);
}

bool MP4WriteSample(MP4FileHandle file, MP4TrackId track, const uint8_t* bytes, uint32_t numBytes,
                    MP4Duration duration, MP4Duration renderingOffset, bool isSyncSample) {
  Mp4Track* t = writable(file) ? mp4_find_track(file, track) : nullptr;
  if (t == nullptr || file->writeFailed || (bytes == nullptr && numBytes > 0)) return false;
  if (duration == MP4_INVALID_DURATION) duration = t->sampleDuration;
  auto offset = static_cast<int64_t>(renderingOffset);
  // Durations must fit the 32-bit stts field and render offsets the signed 32-bit ctts field.
  // Samples that don't fit are rejected before any bytes are written.
  if (duration > UINT32_MAX || offset < INT32_MIN || offset > INT32_MAX || t->samples.size() >= MP4_MAX_SAMPLES)
    return false;
  // The payload goes to the file before the sample is recorded, so a failed write adds no table
  // entry. writeFailed then makes every later sample on this file fail.
  if (!mp4_pwrite_all(file->fd, bytes, numBytes, file->end)) {
    file->writeFailed = true;
    return false;
  }
  Mp4Sample s;
  // Absolute file offset, used directly as the chunk offset in stco or co64.
  s.offset = file->end;
  // Decode time of this sample: the sum of all earlier durations in the track.
  s.time = t->duration;
  s.size = numBytes;
  s.duration = static_cast<uint32_t>(duration);
  s.renderOffset = static_cast<int32_t>(offset);
  s.sync = isSyncSample;
  t->samples.push_back(s);
  t->duration += duration;
  file->end += numBytes;
  return true;
}

bool mp4_finish_write(Mp4File& f) {
  BoxWriter header;
  // The mdat box starts 8 bytes after mdatStart, behind the placeholder free box. Its size counts
  // its own 8-byte header plus all sample bytes. With mdatStart 24 and 1000 sample bytes, end is
  // 1040 and the size is 1008.
  uint64_t mdatSize = f.end - f.mdatStart - 8;
  if (mdatSize <= UINT32_MAX) {
    header.u32(static_cast<uint32_t>(mdatSize)), header.fourcc("mdat");
    if (!mp4_pwrite_all(f.fd, header.data().data(), 8, f.mdatStart + 8)) return false;
  } else {
    // Size 1 signals a 64-bit size field. The 16-byte header overwrites the free box, so the box
    // now starts at mdatStart and its size covers both header halves.
    header.u32(1), header.fourcc("mdat"), header.u64(f.end - f.mdatStart);
    if (!mp4_pwrite_all(f.fd, header.data().data(), 16, f.mdatStart)) return false;
  }
  // The moov box goes right after the last sample, and the file is then cut to end exactly where
  // moov ends.
  std::vector<uint8_t> moov = movie_box(f);
  return mp4_pwrite_all(f.fd, moov.data(), moov.size(), f.end) &&
         ::ftruncate(f.fd, static_cast<off_t>(f.end + moov.size())) == 0;
}
