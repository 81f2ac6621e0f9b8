// Damaged files (as found on a pulled SD card) fail to open cleanly, and no
// damage to the movie box makes the reader touch memory outside its buffers.
#include <algorithm>
#include <functional>

#include "src/Media/mp4_file.h"
#include "tests/mp4/mp4_test_support.h"

namespace {

// Path prefix of the sample table of the first track: find_box takes the first box that matches at
// each level, so only the first trak is entered.
const char* const kStbl = "moov/trak/mdia/minf/stbl/";

// Writes v big-endian over four existing bytes. at() throws rather than grow the file when the
// field lies past its end.
void put32(Bytes& f, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) f.at(at + i) = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Reads the big-endian 32-bit value at the offset; it is the counterpart of put32.
uint32_t get32(const Bytes& f, size_t at) {
  return static_cast<uint32_t>(f.at(at)) << 24 | f.at(at + 1) << 16 | f.at(at + 2) << 8 | f.at(at + 3);
}

// Offset of the box on the path. A missing box fails the test and yields 0, so the damage still
// runs on some bytes instead of aborting.
size_t box(const Bytes& f, const std::string& path) {
  long at = find_box(f, path);
  EXPECT_GE(at, 0) << path;
  return static_cast<size_t>(std::max(at, 0L));
}

// Start of the avcC box: the offset of its type tag less the four bytes of its size field.
size_t avcc(const Bytes& f) {
  const char tag[] = "avcC";
  return static_cast<size_t>(std::search(f.begin(), f.end(), tag, tag + 4) - f.begin()) - 4;
}

// A named change applied to a copy of the good file.
struct Damage {
  const char* name;
  std::function<void(Bytes&)> apply;
};

// Field of a box on a path, at a byte offset from the box start.
std::function<void(Bytes&)> set(std::string path, size_t field, uint32_t value) {
  // The box is looked up on each call, in the file being damaged, so one lambda fits any copy.
  // Offsets count from the size field. In stsz, 12 is the fixed sample size and 16 the sample
  // count. In stco, stsc, stts and stss, 12 is the entry count and 16 the first entry. In stsc, 20
  // is that entry's samples per chunk.
  return [=](Bytes& f) { put32(f, box(f, path) + field, value); };
}

// Truncates the file to the length the function computes from it.
std::function<void(Bytes&)> cut(std::function<size_t(const Bytes&)> at) {
  return [=](Bytes& f) { f.resize(at(f)); };
}

const Damage kDamages[] = {
    {"empty file", cut([](const Bytes&) { return 0; })},
    {"only the file type box", cut([](const Bytes& f) { return box(f, "free"); })},
    {"cut before the movie box", cut([](const Bytes& f) { return box(f, "moov") + 4; })},
    {"cut inside the movie box", cut([](const Bytes& f) { return f.size() - 20; })},
    {"cut inside the sample data", cut([](const Bytes& f) { return box(f, "mdat") + 100; })},
    {"movie box larger than the file", [](Bytes& f) { put32(f, box(f, "moov"), get32(f, box(f, "moov")) + 1); }},
    {"box size below its header", set("moov", 0, 4)},
    {"64-bit box size overflow",
     [](Bytes& f) {
       size_t at = box(f, "mdat");
       // Size field 1 makes the reader take a 64-bit size from the next eight bytes, here
       // 0xFFFFFFFFFFFFFFF0, so adding it to the box offset wraps.
       put32(f, at, 1);
       put32(f, at + 8, 0xFFFFFFFF);
       put32(f, at + 12, 0xFFFFFFF0);
     }},
    {"child box larger than its parent",
     [](Bytes& f) { put32(f, box(f, "moov/trak/mdia/minf/stbl"), get32(f, box(f, "moov/trak/mdia/minf")) + 8); }},
    {"sample count beyond the size table", set(std::string(kStbl) + "stsz", 16, 0xFFFFFFFF)},
    {"fixed sample size beyond the file", set(std::string(kStbl) + "stsz", 12, 0x7FFFFFFF)},
    {"chunk count beyond the offset table", set(std::string(kStbl) + "stco", 12, 0x40000000)},
    {"chunk offset at the end of the file", [](Bytes& f) { put32(f, box(f, std::string(kStbl) + "stco") + 16,
                                                                 static_cast<uint32_t>(f.size())); }},
    {"chunk offset plus sample size overflowing", set(std::string(kStbl) + "stco", 16, 0xFFFFFFF0)},
    {"samples per chunk beyond the sample count", set(std::string(kStbl) + "stsc", 20, 0xFFFFFFFF)},
    {"no samples per chunk", set(std::string(kStbl) + "stsc", 20, 0)},
    {"first chunk numbered 0", set(std::string(kStbl) + "stsc", 16, 0)},
    {"sample-to-chunk entries beyond the table", set(std::string(kStbl) + "stsc", 12, 0x20000000)},
    {"time-to-sample counts beyond the sample count", set(std::string(kStbl) + "stts", 16, 0xFFFFFFFF)},
    {"time-to-sample entries beyond the table", set(std::string(kStbl) + "stts", 12, 0x7FFFFFFF)},
    {"sync sample beyond the sample count", set(std::string(kStbl) + "stss", 16, 1000)},
    {"sync sample number 0", set(std::string(kStbl) + "stss", 16, 0)},
    {"parameter set longer than its box", [](Bytes& f) { f.at(avcc(f) + 14) = f.at(avcc(f) + 15) = 0xFF; }},
    {"media time scale 0", set("moov/trak/mdia/mdhd", 20, 0)},
    {"no sample size table", set(std::string(kStbl) + "stsz", 4, 0x78787878)},
    {"track id 0", set("moov/trak/tkhd", 20, 0)},
};

// Writes one 30-frame 160x120 recording per test and keeps its bytes as the base that every damage
// copies.
struct Mp4DamagedTest : Mp4Fixture {
  Bytes good;
  void SetUp() override {
    Mp4Fixture::SetUp();
    ASSERT_TRUE(write_mp4(path("good.mp4"), make_stream(30, 160, 120), 160, 120));
    good = read_file(path("good.mp4"));
  }

  // Opens the file; when it opens, reads every sample of every track.
  bool open_and_read(const Bytes& data) {
    // The reader opens by path, so each variant goes through a file on disk.
    write_file(path("bad.mp4"), data);
    MP4FileHandle f = MP4Read(path("bad.mp4").c_str());
    // A refused open is the outcome the damage cases expect.
    if (f == MP4_INVALID_FILE_HANDLE) return false;
    for (uint16_t i = 0; i < MP4GetNumberOfTracks(f); ++i) {
      MP4TrackId t = MP4FindTrackId(f, i);
      // Called only to run the frame rate computation over the damaged tables; the result is
      // ignored.
      MP4GetTrackVideoFrameRate(f, t);
      for (MP4SampleId s = 1; s <= MP4GetTrackNumberOfSamples(f, t); ++s) {
        uint8_t* data = nullptr;
        uint32_t size = 0;
        // Null data asks the reader to allocate the sample, and it is freed only when the read
        // succeeds. Only memory behaviour matters here.
        if (MP4ReadSample(f, t, s, &data, &size)) MP4Free(data);
      }
    }
    MP4Close(f);
    return true;
  }
};

TEST_F(Mp4DamagedTest, DamagedFilesFailToOpen) {
  // The undamaged file must open, otherwise every refusal below would prove nothing.
  ASSERT_TRUE(open_and_read(good));
  for (const auto& d : kDamages) {
    Bytes bad = good;
    d.apply(bad);
    // A damage that leaves the bytes unchanged would test nothing, for example when a field
    // already held the written value.
    EXPECT_NE(bad, good) << d.name;
    EXPECT_FALSE(open_and_read(bad)) << d.name;
  }
}

// Every truncation and every byte of the movie box inverted: opening may
// succeed or fail, but never reads or writes out of bounds (checked under ASan).
TEST_F(Mp4DamagedTest, AnyDamageIsHandledSafely) {
  size_t moov = box(good, "moov");
  // Steps 97 bytes at a time through the data before the movie box to keep the run short, then one
  // byte at a time from the movie box on. Every strict prefix must be refused.
  for (size_t len = 0; len < good.size(); len += (len < moov ? 97 : 1)) {
    Bytes bad(good.begin(), good.begin() + len);
    EXPECT_FALSE(open_and_read(bad)) << "truncated at " << len;
  }
  for (size_t at = moov; at < good.size(); ++at) {
    Bytes bad = good;
    // Only the open and the reads matter here; whether the file opens is not checked.
    bad[at] ^= 0xFF;
    open_and_read(bad);
  }
}

}  // namespace
