// G.711 codec against Python's audioop (an independent implementation of the same
// tables), the symmetric rule for negative samples, round-trip error bounds, the
// 16 kHz decimating encoder and the argument checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_g711.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

namespace {

// Law selectors as these tests pass them to the codec functions: 1 picks mu-law and 0 picks A-law.
constexpr int kMuLaw = 1;
constexpr int kALaw = 0;

// Bytes that audioop prints as hex for one expression over `codes` (bytes 0..255)
// and `pcm` (samples 0..32767, little-endian 16-bit).
std::vector<uint8_t> audioop(const std::string& expr) {
  // The script sets up two inputs. codes holds each byte value 0..255 once. pcm packs the samples
  // 0..32767 as little-endian 16-bit values. expr is pasted inside a double-quoted shell argument,
  // so it must not contain a double quote.
  const std::string cmd =
      "/usr/bin/python3 -W ignore -c \"import audioop,struct;codes=bytes(range(256));"
      "pcm=struct.pack('<32768h',*range(32768));print(" + expr + ".hex())\"";
  int status = 0;
  const std::string hex = zubo_test::command_output(cmd, &status);
  EXPECT_EQ(status, 0) << cmd;
  std::vector<uint8_t> out;
  // Reads two hex digits per byte and stops at the newline that print adds, or before a lone last
  // digit. For example, "ff7f\n" gives {0xFF, 0x7F}.
  for (size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Copies the samples' memory as it is, so the byte order is the host's own. It only matches
// audioop's '<' packing on a little-endian host.
std::vector<uint8_t> pcm_bytes(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> out(samples.size() * 2);
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

// The output is sized at two bytes per code. len must come back as the number of bytes written,
// not the number of samples, before the bytes are read back as int16 values.
std::vector<int16_t> decode(int law, const std::vector<uint8_t>& codes) {
  std::vector<uint8_t> out(codes.size() * 2);
  uint32_t len = 0;
  EXPECT_EQ(zubo_g711_decode(law, codes.data(), static_cast<uint32_t>(codes.size()), out.data(), &len), 0);
  EXPECT_EQ(len, codes.size() * 2);
  std::vector<int16_t> samples(codes.size());
  std::memcpy(samples.data(), out.data(), out.size());
  return samples;
}

std::vector<uint8_t> encode(int law, const std::vector<int16_t>& samples) {
  const std::vector<uint8_t> pcm = pcm_bytes(samples);
  // One extra byte set to 0xAA sits past the last expected code. If it changes, the encoder wrote
  // beyond count. It is popped before returning, so callers see exactly one code per sample.
  std::vector<uint8_t> out(samples.size() + 1, 0xAA);
  uint32_t count = 0;
  EXPECT_EQ(zubo_g711_encode(law, pcm.data(), static_cast<uint32_t>(pcm.size()), out.data(), &count), 0);
  EXPECT_EQ(count, samples.size());
  EXPECT_EQ(out.back(), 0xAA) << "wrote past the codes";
  out.pop_back();
  return out;
}

// The range is inclusive and ascending: all_samples(-32768, 32767) yields 65536 values. The
// monotonic check depends on that order.
std::vector<int16_t> all_samples(int from, int to) {
  std::vector<int16_t> s;
  for (int v = from; v <= to; ++v) s.push_back(static_cast<int16_t>(v));
  return s;
}

// Ties each codec selector to the audioop expressions that compute the same table. name labels the
// failures through SCOPED_TRACE.
struct Law {
  const char* name;
  int law;
  const char* decodeExpr;
  const char* encodeExpr;
};

const Law kLaws[] = {
    {"mu-law", kMuLaw, "audioop.ulaw2lin(codes,2)", "audioop.lin2ulaw(pcm,2)"},
    {"A-law", kALaw, "audioop.alaw2lin(codes,2)", "audioop.lin2alaw(pcm,2)"},
};

// All 256 codes are decoded in one call and compared with audioop's 512 bytes. Code c is read from
// bytes 2c and 2c+1 as a native int16.
TEST(G711, EveryCodeDecodesAsAudioop) {
  for (const Law& law : kLaws) {
    SCOPED_TRACE(law.name);
    const std::vector<uint8_t> ref = audioop(law.decodeExpr);
    ASSERT_EQ(ref.size(), 512u);
    std::vector<uint8_t> codes(256);
    for (int c = 0; c < 256; ++c) codes[static_cast<size_t>(c)] = static_cast<uint8_t>(c);
    const std::vector<int16_t> got = decode(law.law, codes);
    for (int c = 0; c < 256; ++c) {
      int16_t want = 0;
      std::memcpy(&want, ref.data() + c * 2, 2);
      EXPECT_EQ(got[static_cast<size_t>(c)], want) << "code " << c;
    }
  }
}

// Only 0..32767 are compared here because pcm holds just those samples. Negative samples are
// covered through the sign rule in the next test.
TEST(G711, EveryNonNegativeSampleEncodesAsAudioop) {
  const std::vector<int16_t> samples = all_samples(0, 32767);
  for (const Law& law : kLaws) {
    SCOPED_TRACE(law.name);
    const std::vector<uint8_t> ref = audioop(law.encodeExpr);
    ASSERT_EQ(ref.size(), samples.size());
    const std::vector<uint8_t> got = encode(law.law, samples);
    int mismatches = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      // Every mismatch is counted, but only the first five are reported, so a wrong table does not
      // flood the output.
      if (got[i] != ref[i] && ++mismatches <= 5) ADD_FAILURE() << "sample " << i << ": " << int(got[i]) << " want " << int(ref[i]);
    }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST(G711, NegativeSampleIsItsMagnitudesCodeWithoutTheSignBit) {
  const std::vector<int16_t> positive = all_samples(0, 32767);
  // Holds 32769 values, so sample -m sits at index 32768 - m, and index 32768 holds 0.
  const std::vector<int16_t> negative = all_samples(-32768, 0);  // -32768 first
  for (const Law& law : kLaws) {
    SCOPED_TRACE(law.name);
    const std::vector<uint8_t> pos = encode(law.law, positive);
    const std::vector<uint8_t> neg = encode(law.law, negative);
    // -32768 has no positive partner, so it must give the code of -32767: the code of 32767 with
    // bit 7 cleared.
    EXPECT_EQ(neg[0], pos[32767] & 0x7F) << "-32768 encodes as -32767";
    int mismatches = 0;
    for (int m = 0; m <= 32767; ++m) {
      // Zero is the one sample that keeps its positive code. Index 32768 of the negative run must
      // equal pos[0] unchanged, while every m from 1 to 32767 drops bit 7.
      const uint8_t want = m == 0 ? pos[0] : static_cast<uint8_t>(pos[static_cast<size_t>(m)] & 0x7F);
      if (neg[static_cast<size_t>(32768 - m)] != want && ++mismatches <= 5) ADD_FAILURE() << "sample " << -m;
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// Every sample back through the decoder: the error stays within the segment's
// half step (bounded by |s| / 16 + 16 on both laws, and the top of the range),
// and the decoded value never decreases as the sample grows.
TEST(G711, RoundTripErrorIsBoundedAndMonotonic) {
  // All 65536 sample values in ascending order. Each decoded value is checked against its
  // predecessor.
  const std::vector<int16_t> samples = all_samples(-32768, 32767);
  for (const Law& law : kLaws) {
    SCOPED_TRACE(law.name);
    const std::vector<int16_t> back = decode(law.law, encode(law.law, samples));
    int worst = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      const int s = samples[i];
      // Worked bound: a sample of 1000 may come back off by at most 1000 / 16 + 16 = 78, and a
      // sample of 0 by at most 16.
      const int err = std::abs(back[i] - s);
      worst = std::max(worst, err);
      ASSERT_LE(err, std::abs(s) / 16 + 16) << "sample " << s << " came back as " << back[i];
      if (i > 0) {
        // Equal neighbours are allowed, so samples that share one code, such as 0 through 3 under
        // mu-law, pass.
        ASSERT_GE(back[i], back[i - 1]) << "sample " << s;
      }
    }
    // If encode and decode merely copied the samples, every error would be 0, and this check
    // catches that.
    EXPECT_GT(worst, 0);  // really companded, not copied
  }
}

TEST(G711, KnownCodeWords) {
  struct Case {
    int law;
    int16_t sample;
    uint8_t code;
  };
  // Under mu-law, 0 and 3 share 0xFF while 4 steps down to 0xFE. -1 differs from 0 only in bit 7.
  // Both -32768 and -32767 give 0x00. Under A-law, 0 through 15 share 0xD5 and 16 moves to 0xD4.
  const Case cases[] = {
      {kMuLaw, 0, 0xFF},      {kMuLaw, -1, 0x7F},     {kMuLaw, 3, 0xFF},      {kMuLaw, 4, 0xFE},
      {kMuLaw, 32767, 0x80},  {kMuLaw, -32768, 0x00}, {kMuLaw, -32767, 0x00}, {kMuLaw, 1000, 0xCE},
      {kALaw, 0, 0xD5},       {kALaw, -1, 0x55},      {kALaw, 15, 0xD5},      {kALaw, 16, 0xD4},
      {kALaw, 32767, 0xAA},   {kALaw, -32768, 0x2A},
  };
  for (const Case& c : cases) {
    // {c.sample} builds a one-sample vector. The encode helper also checks the count and the guard
    // byte for each case.
    EXPECT_EQ(encode(c.law, {c.sample})[0], c.code) << "law " << c.law << " sample " << c.sample;
  }
  struct Dec {
    int law;
    uint8_t code;
    int16_t sample;
  };
  // The code pairs decode to mirrored values: 0x00 and 0x80 give ±32124 for mu-law, 0xD5 and 0x55
  // give ±8 for A-law, and 0xAA and 0x2A give ±32256. Both 0xFF and 0x7F decode to 0 under mu-law.
  const Dec decs[] = {{kMuLaw, 0x00, -32124}, {kMuLaw, 0x80, 32124}, {kMuLaw, 0xFF, 0}, {kMuLaw, 0x7F, 0},
                      {kALaw, 0x55, -8},      {kALaw, 0xD5, 8},      {kALaw, 0xAA, 32256}, {kALaw, 0x2A, -32256}};
  for (const Dec& d : decs) EXPECT_EQ(decode(d.law, {d.code})[0], d.sample) << "law " << d.law << " code " << int(d.code);
}

TEST(G711, OddLengthIgnoresTheLastByte) {
  // Five bytes cover samples 1000 and -1000 plus half of the 0. Only two codes may be written, and
  // out[2] must keep its 0xAA.
  const std::vector<uint8_t> pcm = pcm_bytes({1000, -1000, 0});
  uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  uint32_t count = 0;
  ASSERT_EQ(zubo_g711_encode(kMuLaw, pcm.data(), 5, out, &count), 0);
  EXPECT_EQ(count, 2u);
  // 0xCE is the code of 1000 from KnownCodeWords. 0x4E is the same code with bit 7 cleared, which
  // is how the sign rule treats -1000.
  EXPECT_EQ(out[0], 0xCE);
  EXPECT_EQ(out[1], 0x4E);
  EXPECT_EQ(out[2], 0xAA);
}

// 16 kHz: samples 0, 2, 4, ... encoded alone, length / 4 codes.
TEST(G711, SixteenKilohertzEncodesEverySecondSample) {
  struct Case {
    uint32_t bytes;
    uint32_t codes;
  };
  // Codes come out as the byte count divided by four, rounded down. 640 bytes give 160 codes, 6
  // and 7 bytes still give 1, and 2 or 0 bytes give none.
  const Case cases[] = {{640, 160}, {4, 1}, {6, 1}, {7, 1}, {8, 2}, {2, 0}, {0, 0}};
  std::vector<int16_t> samples;
  // Odd indexes count down from 30000 and even ones count up from -16000. Taking the odd sample
  // instead of the even one would therefore change the code.
  for (int i = 0; i < 320; ++i) samples.push_back(static_cast<int16_t>(i % 2 ? 30000 - i * 97 : i * 101 - 16000));
  const std::vector<uint8_t> pcm = pcm_bytes(samples);
  for (const Law& law : kLaws) {
    // full is the plain encoding of all 320 samples. 16 kHz code i must equal full[2i].
    const std::vector<uint8_t> full = encode(law.law, samples);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(law.name) + " " + std::to_string(c.bytes) + " bytes");
      std::vector<uint8_t> out(c.codes + 1, 0xAA);
      // The count starts at 1234 rather than 0, so the cases that expect 0 codes still prove the
      // count was written.
      uint32_t count = 1234;
      ASSERT_EQ(zubo_g711_encode_16K(law.law, pcm.data(), c.bytes, out.data(), &count), 0);
      EXPECT_EQ(count, c.codes);
      for (uint32_t i = 0; i < c.codes; ++i) EXPECT_EQ(out[i], full[size_t(i) * 2]) << "code " << i;
      // The guard byte after the expected codes shows that nothing was written past them.
      EXPECT_EQ(out[c.codes], 0xAA);
    }
  }
}

TEST(G711, MonoToStereoDoublesEverySample) {
  const int16_t mono[] = {1, -2, 32767, -32768};
  // Nine slots hold the eight doubled samples plus one guard value of 77 that must survive.
  int16_t stereo[9];
  std::fill(std::begin(stereo), std::end(stereo), int16_t{77});
  uint32_t len = 0;
  ASSERT_EQ(zubo_pcm_mono_to_stereo(mono, 4, stereo, &len), 0);
  // Four mono samples become eight stereo int16 values, and len reports them as 16 bytes.
  EXPECT_EQ(len, 16u);
  const int16_t want[9] = {1, 1, -2, -2, 32767, 32767, -32768, -32768, 77};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(stereo[i], want[i]) << i;
  // A missing input or output pointer returns -1.
  EXPECT_EQ(zubo_pcm_mono_to_stereo(nullptr, 4, stereo, &len), -1);
  EXPECT_EQ(zubo_pcm_mono_to_stereo(mono, 4, nullptr, &len), -1);
}

TEST(G711, MissingPointersAreRefused) {
  uint8_t in[4] = {};
  uint8_t out[4] = {};
  uint32_t n = 0;
  struct Case {
    const char* name;
    // All three codec functions share this signature, so one table can drive them. which picks the
    // pointer that is nulled: the input for 0, the output for 1, the length for 2.
    int (*fn)(int, const uint8_t*, uint32_t, uint8_t*, uint32_t*);
    const char* message;
  };
  const Case cases[] = {{"encode", zubo_g711_encode, "zubo_g711_encode 1341 error\n"},
                        {"encode_16K", zubo_g711_encode_16K, "zubo_g711_encode_16K 1357 error\n"},
                        {"decode", zubo_g711_decode, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int which = 0; which < 3; ++which) {
      testing::internal::CaptureStdout();
      const int rc = c.fn(kMuLaw, which == 0 ? nullptr : in, 4, which == 1 ? nullptr : out, which == 2 ? nullptr : &n);
      EXPECT_EQ(rc, -1) << "missing argument " << which;
      // Both encoders print one fixed line each time they refuse, and the text must match exactly.
      // The decoder refuses silently, so its expected text is empty.
      EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    }
  }
}

}  // namespace
