// Files written by ffmpeg: the reader yields the same packets as ffprobe,
// whatever the box order, chunking or offset width.
#include <set>

#include "src/Media/mp4_file.h"
#include "tests/mp4/mp4_test_support.h"

namespace {

// Big-endian value of n bytes at the offset; n goes up to 8, as in co64 entries.
uint64_t get_be(const Bytes& b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | b.at(at + i);
  return v;
}

// Appends the low n bytes of v, most significant first.
void put_be(Bytes& b, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Copies the boxes of [begin, end), turning every stco into co64 and fixing the
// sizes of the containers around it. Offsets stay valid when moov follows mdat.
Bytes widen_chunk_offsets(const Bytes& f, size_t begin, size_t end) {
  // Only these box types are entered. Every other box is copied whole, so an stco outside them
  // stays as it is.
  static const std::set<std::string> containers = {"moov", "trak", "mdia", "minf", "stbl"};
  Bytes out;
  for (size_t at = begin; at < end;) {
    // Box sizes are read as 32-bit. Each container's size is rebuilt below from its rewritten
    // body.
    size_t size = get_be(f, at, 4);
    std::string type(f.begin() + at + 4, f.begin() + at + 8);
    if (containers.count(type)) {
      Bytes body = widen_chunk_offsets(f, at + 8, at + size);
      // A container's new size is its body plus the 8-byte header. For example, an stbl whose body
      // grows by 40 bytes gets a size 40 larger.
      put_be(out, body.size() + 8, 4);
      out.insert(out.end(), f.begin() + at + 4, f.begin() + at + 8);
      out.insert(out.end(), body.begin(), body.end());
    } else if (type == "stco") {
      uint32_t count = static_cast<uint32_t>(get_be(f, at + 12, 4));
      // co64 size: 8-byte header, 4 bytes of version and flags, 4 of entry count, then 8 bytes per
      // entry. Ten chunks give 96.
      put_be(out, 16 + 8 * uint64_t{count}, 4);
      for (char c : std::string("co64")) out.push_back(static_cast<uint8_t>(c));
      // Version 0 and no flags.
      put_be(out, 0, 4);
      put_be(out, count, 4);
      // Each 32-bit offset is widened to 64 bits with its value unchanged.
      for (uint32_t i = 0; i < count; ++i) put_be(out, get_be(f, at + 16 + 4 * i, 4), 8);
    } else {
      out.insert(out.end(), f.begin() + at, f.begin() + at + size);
    }
    at += size;
  }
  return out;
}

struct ReadCase {
  const char* name;
  const char* movflags;  // ffmpeg -movflags
  bool widen;            // rewrite stco as co64
};

// Lets gtest print a case by its name.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

struct Mp4ReadTest : Mp4Fixture, ::testing::WithParamInterface<ReadCase> {};

TEST_P(Mp4ReadTest, SamplesMatchFfprobePackets) {
  const ReadCase& c = GetParam();
  std::string file = path("in.mp4");
  // Video with B frames (rendering offsets) interleaved with AAC audio: several chunks per track.
  std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                    "sine=frequency=440:sample_rate=8000 -t 3 -pix_fmt yuv420p -c:v libx264 -g 25 -bf 2 "
                    "-c:a aac -movflags '" + std::string(c.movflags) + "' '" + file + "'";
  ASSERT_EQ(run_command(cmd).status, 0) << cmd;
  {
    Bytes f = read_file(file);
    // The first trak found is the video track. Its chunk count must exceed 1 so that the reader's
    // chunk-to-sample mapping is exercised.
    long stco = find_box(f, "moov/trak/mdia/minf/stbl/stco");
    ASSERT_GT(stco, 0);
    ASSERT_GT(get_be(f, static_cast<size_t>(stco) + 12, 4), 1u) << "video in one chunk";
  }
  if (c.widen) {
    Bytes f = read_file(file);
    long moov = find_box(f, "moov");
    ASSERT_GT(moov, 0);
    // Bytes before the movie box are kept as they are; the movie box and whatever follows it are
    // rewritten.
    Bytes head(f.begin(), f.begin() + moov);
    Bytes tail = widen_chunk_offsets(f, static_cast<size_t>(moov), f.size());
    head.insert(head.end(), tail.begin(), tail.end());
    write_file(file, head);
    // Proves that the rewrite took place.
    ASSERT_GT(find_box(head, "moov/trak/mdia/minf/stbl/co64"), 0);
  }

  // ffprobe's view of the same file is the reference every sample is compared with.
  auto streams = ffprobe("-show_entries stream=codec_type,nb_frames", file);
  auto packets = ffprobe("-show_data_hash adler32 -show_entries packet=stream_index,size,pts,dts,duration,flags,data_hash",
                         file);
  // Stream 0 is video and stream 1 audio, matching the track order the reader must report below.
  ASSERT_EQ(streams["streams.stream.1.codec_type"], "audio");

  MP4FileHandle f = MP4Read(file.c_str());
  ASSERT_NE(f, MP4_INVALID_FILE_HANDLE);
  ASSERT_EQ(MP4GetNumberOfTracks(f), 2u);
  EXPECT_STREQ(MP4GetTrackType(f, MP4FindTrackId(f, 0)), "vide");
  EXPECT_STREQ(MP4GetTrackType(f, MP4FindTrackId(f, 1)), "soun");

  ParamSets video = param_sets(f, MP4FindTrackId(f, 0));
  ASSERT_TRUE(video.sps.size() == 1 && video.pps.size() == 1);
  // The low five bits of the first byte are the NAL unit type: 7 for a sequence and 8 for a
  // picture parameter set.
  EXPECT_EQ(video.sps[0].at(0) & 0x1F, 7);
  EXPECT_EQ(video.pps[0].at(0) & 0x1F, 8);
  // The audio track has no H.264 parameter sets, so the call must fail.
  EXPECT_FALSE(param_sets(f, MP4FindTrackId(f, 1)).ok);

  // Next sample id per stream, starting at 1. ffprobe lists packets interleaved in file order,
  // each stream in decode order, so the n-th packet of a stream is sample n.
  std::vector<MP4SampleId> next(2, 1);
  std::vector<long long> firstDts(2, 0);
  size_t compared = 0;
  for (int i = 0;; ++i) {
    std::string key = "packets.packet." + std::to_string(i) + ".";
    if (!packets.count(key + "stream_index")) break;
    int stream = std::stoi(packets[key + "stream_index"]);
    ASSERT_LT(stream, 2);
    MP4TrackId track = MP4FindTrackId(f, static_cast<uint16_t>(stream));
    MP4SampleId id = next[stream]++;
    ReadSample s = read_sample(f, track, id);
    ASSERT_TRUE(s.ok) << key;
    char hash[32];
    // Same form as ffprobe's data_hash, with eight lower-case hex digits.
    std::snprintf(hash, sizeof hash, "adler32:%08x", adler32(s.data.data(), s.data.size()));
    long long dts = std::stoll(packets[key + "dts"]);
    // The reader's times start at 0 while ffprobe's dts need not, so dts is compared relative to
    // the stream's first packet.
    if (id == 1) firstDts[stream] = dts;
    EXPECT_EQ(std::to_string(s.data.size()), packets[key + "size"]) << key;
    EXPECT_EQ(hash, packets[key + "data_hash"]) << key;
    EXPECT_EQ(std::to_string(s.duration), packets[key + "duration"]) << key;
    EXPECT_EQ(static_cast<long long>(s.time), dts - firstDts[stream]) << key;
    // The rendering offset is pts minus dts; B frames make it nonzero.
    EXPECT_EQ(s.renderOffset, std::stoll(packets[key + "pts"]) - dts) << key;
    // ffprobe's flags start with K on key frames.
    EXPECT_EQ(s.sync, packets[key + "flags"].front() == 'K') << key;
    ++compared;
  }
  // The number of samples read must equal each stream's frame count.
  for (int s = 0; s < 2; ++s)
    EXPECT_EQ(std::to_string(next[s] - 1), streams["streams.stream." + std::to_string(s) + ".nb_frames"]);
  // Every sample of both tracks was reached through some packet.
  EXPECT_EQ(compared, size_t{MP4GetTrackNumberOfSamples(f, MP4FindTrackId(f, 0)) +
                               MP4GetTrackNumberOfSamples(f, MP4FindTrackId(f, 1))});
  MP4Close(f);
}

// -faststart leaves the movie box after the data, and only then can the chunk offsets be widened
// without moving the data.
const ReadCase kReadCases[] = {
    {"MovieBoxAfterData", "-faststart", false},
    {"MovieBoxBeforeData", "+faststart", false},
    {"WideChunkOffsets", "-faststart", true},
};

INSTANTIATE_TEST_SUITE_P(FfmpegFiles, Mp4ReadTest, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
