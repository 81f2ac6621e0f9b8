// Real streams made by ffmpeg through the NAL search and the packers, rebuilt from
// the RTP packets (H.264 by the unpacker, H.265 by an RFC 7798 depacketizer here)
// and compared NAL unit by NAL unit and picture by picture (ffmpeg's frame MD5s);
// AAC frames of an ffmpeg-made ADTS file through the ADTS parser and the AAC packer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ipc_rtp/rtp_test_util.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_aac_rtp.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_h264_rtp.h"

namespace {

using rtp_test::Bytes;
using rtp_test::rtp_header;

// Entry i of nals and entry i of packets describe the same NAL unit, so a rebuilt unit can be
// matched to its source by position.
struct Walk {
  std::vector<Bytes> nals;                // NAL units as the walk found them
  std::vector<std::vector<Bytes>> packets;  // the packets of each
};

// Finds the NAL units of an Annex-B stream with the NAL search and packs each.
Walk walk_and_pack(Bytes& stream, bool h265, int index) {
  Walk w;
  // pos moves forward by the offset and length the NAL search reports, so each loop consumes
  // exactly one start code and its unit until the stream ends.
  int pos = 0;
  const int total = static_cast<int>(stream.size());
  uint32_t ts = 0;
  while (pos < total) {
    int nalLen = 0;
    const int off = zubo_ipc_get_nal_offset(stream.data() + pos, total - pos, &nalLen);
    if (off < 0) {
      ADD_FAILURE() << "no start code at " << pos;
      break;
    }
    zubo_ipc_nalu_t n{};
    if (zubo_ipc_get_annexb_nalu(&n, stream.data() + pos + off, nalLen) != 0) {
      ADD_FAILURE() << "no NAL unit at " << pos + off;
      break;
    }
    w.nals.emplace_back(n.header, n.header + n.len);
    // All packets of one NAL unit share its timestamp; each unit gets the next step of 3600,
    // starting at 3600.
    ts += 3600;
    std::vector<Bytes> packets;
    // The plan gives the pieces the packer is asked for. For example, a 3000-byte unit with limit
    // 1250 gives n = (2999 + 1249) / 1250 = 3, so a start fragment at 0, a middle one at 1250 and
    // an end one at 2500. The H.265 limit is two bytes larger than the H.264 one.
    for (const rtp_test::Piece& piece : rtp_test::fragment_plan(n.len, h265 ? 1252 : 1250)) {
      Bytes buf(1400);
      int len = 0;
      // Both packers take the same arguments, so the codec only picks the function; kind 0 is a
      // single packet, 1, 2 and 3 are start, middle and end fragments.
      const int rc = (h265 ? zubo_ipc_pack_h265_rtp_pack : zubo_ipc_pack_h264_rtp_pack)(&n, piece.offset, piece.kind,
                                                                                         buf.data(), &len, ts, index);
      EXPECT_EQ(rc, 0);
      EXPECT_LE(len, 1378 - 36) << "fits the sender's packet buffer after its frame header";
      buf.resize(static_cast<size_t>(len));
      const auto h = rtp_header(buf.data());
      EXPECT_EQ(h.timestamp, ts);
      // Only the last packet of each unit has the marker bit: a single packet or an end fragment.
      EXPECT_EQ(h.marker, piece.kind == 0 || piece.kind == 3 ? 1 : 0);
      packets.push_back(buf);
    }
    w.packets.push_back(packets);
    pos += off + nalLen;
  }
  return w;
}

// Every packet of the walk in order carries the next sequence number from 1.
void expect_consecutive(const Walk& w) {
  // Sequence numbers run across unit boundaries, so the count continues over every unit of the
  // walk. want is 16-bit, so it wraps at 65536 just as the header field does.
  uint16_t want = 1;
  for (const auto& packets : w.packets) {
    for (const Bytes& p : packets) EXPECT_EQ(rtp_header(p.data()).seq, want++);
  }
}

// Each unit gets a 4-byte start code in front so ffmpeg can decode the rebuilt stream as Annex-B.
Bytes with_start_codes(const std::vector<Bytes>& nals) {
  Bytes out;
  for (const Bytes& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// RFC 7798 single NAL unit and FU packets back to NAL units.
std::vector<Bytes> depacketize_h265(const std::vector<std::vector<Bytes>>& all) {
  std::vector<Bytes> out;
  for (const auto& packets : all) {
    for (const Bytes& p : packets) {
      // The type sits in bits 1 to 6 of the first payload byte, which follows the fixed 12-byte
      // RTP header. Any type other than 49 is taken as a whole unit in one packet.
      const int type = (p[12] >> 1) & 0x3F;
      if (type != 49) {
        out.emplace_back(p.begin() + 12, p.end());
        continue;
      }
      const uint8_t fu = p[14];
      // A start fragment (0x80 set) rebuilds the 2-byte NAL header. It keeps bits 0x81 of the
      // payload header, puts the FU type in bits 1 to 6 and copies the second byte. Later
      // fragments only append to the last unit, so packets must arrive in order.
      if (fu & 0x80) out.push_back(Bytes{static_cast<uint8_t>((p[12] & 0x81) | ((fu & 0x3F) << 1)), p[13]});
      out.back().insert(out.back().end(), p.begin() + 15, p.end());
    }
  }
  return out;
}

class RtpStream : public rtp_test::MediaDir {};

TEST_F(RtpStream, H264StreamRebuildsExactly) {
  // Two seconds at 25 pictures per second, with a key frame every 25 and no B-frames, gives the 50
  // pictures checked below. repeat-headers places parameter sets again before each key frame.
  Bytes stream = ffmpeg_make(
      "-f lavfi -i testsrc=size=640x360:rate=25 -t 2 -c:v libx264 -profile:v baseline -pix_fmt yuv420p -g 25 -bf 0 "
      "-b:v 2M -x264-params repeat-headers=1 -f h264",
      "src.h264");
  ASSERT_GT(stream.size(), 10000u);
  const std::vector<Bytes> reference = rtp_test::split_nal_units(stream);
  Walk w = walk_and_pack(stream, false, 4);
  ASSERT_EQ(w.nals, reference) << "the NAL search finds every unit exactly";
  expect_consecutive(w);
  int fragmented = 0;

  zubo_ipc_h264_parser_t* parser = zubo_ipc_h264_new();
  ASSERT_NE(parser, nullptr);
  std::vector<Bytes> rebuilt;
  for (const auto& packets : w.packets) {
    // Resetting pos rebuilds each unit from the buffer start. The first 4 bytes the unpacker
    // writes are dropped below, so that what is left compares to the reference unit.
    parser->pos = 0;
    for (const Bytes& p : packets) {
      ASSERT_EQ(zubo_ipc_unpack_h264_rtp(p.data(), static_cast<int>(p.size()), parser->buf, parser->size, &parser->pos), 0);
    }
    if (packets.size() > 1) ++fragmented;
    ASSERT_GE(parser->pos, 4);
    rebuilt.emplace_back(parser->buf + 4, parser->buf + parser->pos);
  }
  zubo_ipc_h264_free(parser);
  EXPECT_EQ(rebuilt, reference);
  // More than two units needed more than one packet, so the fragment path is covered, not just
  // single packets.
  EXPECT_GT(fragmented, 2) << "the stream has units above one packet";

  // Comparing per-picture MD5s checks that the rebuilt stream decodes to the same pictures, beyond
  // byte equality of the units.
  const std::vector<std::string> want = frame_md5(stream, "h264", "src-copy.h264");
  EXPECT_EQ(want.size(), 50u);
  EXPECT_EQ(frame_md5(with_start_codes(rebuilt), "h264", "rebuilt.h264"), want);
}

TEST_F(RtpStream, H265StreamRebuildsExactly) {
  Bytes stream = ffmpeg_make(
      "-f lavfi -i testsrc=size=640x360:rate=25 -t 1 -c:v libx265 -x265-params log-level=error:keyint=25:bframes=0 "
      "-b:v 2M -f hevc",
      "src.h265");
  ASSERT_GT(stream.size(), 10000u);
  const std::vector<Bytes> reference = rtp_test::split_nal_units(stream);
  Walk w = walk_and_pack(stream, true, 9);
  ASSERT_EQ(w.nals, reference);
  expect_consecutive(w);
  const std::vector<Bytes> rebuilt = depacketize_h265(w.packets);
  EXPECT_EQ(rebuilt, reference);
  const std::vector<std::string> want = frame_md5(stream, "hevc", "src-copy.h265");
  EXPECT_EQ(want.size(), 25u);
  EXPECT_EQ(frame_md5(with_start_codes(rebuilt), "hevc", "rebuilt.h265"), want);
}

TEST_F(RtpStream, AdtsFramesParseAndPack) {
  const Bytes adts = ffmpeg_make("-f lavfi -i sine=frequency=1000:sample_rate=8000 -t 1 -c:a aac -ac 1 -f adts",
                                 "tone.aac");
  ASSERT_GT(adts.size(), 100u);
  int status = 0;
  const std::string packets = zubo_test::command_output(
      "ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" + path("tone.aac").string() +
      "'", &status);
  ASSERT_EQ(status, 0);
  // ffprobe's packet count is the number of ADTS frames the parse loop must reach.
  const int expectFrames = std::stoi(packets);
  ASSERT_GT(expectFrames, 5);

  size_t pos = 0;
  int frames = 0;
  while (pos + 7 <= adts.size()) {
    zubo_ipc_adts_header_t h{};
    ASSERT_EQ(zubo_ipc_parse_adts_header(adts.data() + pos, &h), 0) << "at " << pos;
    EXPECT_EQ(h.layer, 0);
    EXPECT_EQ(h.protection_absent, 1);
    EXPECT_EQ(h.profile, 1) << "AAC LC";
    EXPECT_EQ(h.sf_index, 11) << "8000 Hz";
    EXPECT_EQ(h.channel_configuration, 1);
    ASSERT_GT(h.aac_frame_length, 7);
    ASSERT_LE(pos + static_cast<size_t>(h.aac_frame_length), adts.size());
    // The combined header of the same fields parses to the same values.
    uint8_t comb[60];
    ASSERT_EQ(zubo_ipc_comb_adts_header(h.profile, h.sf_index, h.channel_configuration, h.aac_frame_length, comb), 0);
    zubo_ipc_adts_header_t again{};
    ASSERT_EQ(zubo_ipc_parse_adts_header(comb, &again), 0);
    EXPECT_EQ(again.aac_frame_length, h.aac_frame_length);
    EXPECT_EQ(again.sf_index, h.sf_index);
    EXPECT_EQ(again.channel_configuration, h.channel_configuration);
    EXPECT_EQ(again.profile, h.profile);

    // The raw AAC payload is the frame minus its 7-byte header; no CRC follows, since
    // protection_absent is 1.
    const Bytes raw(adts.begin() + static_cast<long>(pos) + 7, adts.begin() + static_cast<long>(pos) + h.aac_frame_length);
    Bytes packet(1500);
    int len = 0;
    ASSERT_EQ(zubo_ipc_pack_aac_rtp(raw.data(), static_cast<int>(raw.size()), &len, packet.data(), 1), 0);
    // The packer puts 16 bytes of headers ahead of the payload; sequence numbers for this index
    // start at 1 and rise by one per frame.
    ASSERT_EQ(len, static_cast<int>(raw.size()) + 16);
    EXPECT_EQ(rtp_header(packet.data()).seq, frames + 1);
    Bytes out(raw.size());
    // outLen goes in as the room in out and comes back as the bytes written.
    int outLen = static_cast<int>(out.size());
    ASSERT_EQ(zubo_ipc_unpack_aac_rtp(packet.data(), len, out.data(), &outLen), 0);
    EXPECT_EQ(out, raw);
    pos += static_cast<size_t>(h.aac_frame_length);
    ++frames;
  }
  // The frame lengths must add up to the whole file, with no bytes left over after the last frame.
  EXPECT_EQ(pos, adts.size());
  EXPECT_EQ(frames, expectFrames);
}

}  // namespace
