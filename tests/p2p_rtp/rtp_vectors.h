/*
 * Runs the aiortc helper script with a seed and turns its text output into test rows. Each output
 * line starts with a kind word: rtp, nack or compound. The rest of the line is read field by
 * field, separated by whitespace, into the matching struct, and payload bytes are turned from hex
 * into raw bytes. Lines with any other kind word are skipped.
 */
#pragma once
// Packets made by aiortc (tools/webviewer/rtp_codec.py), read once per test process.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/hex.h"
#include "tests/support/tree_paths.h"

namespace rtp_test {

// Reads hex two digits at a time, so "0aff" gives {0x0A, 0xFF}. An odd trailing digit is dropped,
// the single token "-" stands for an empty byte string, and a non-hex pair makes std::stoi throw.
inline std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

using zubo_test::to_hex;

// One packet as the script printed it: the wire bytes in hex, its payload, and the header fields
// the script reports. A vector has an extension exactly when ext_words is above zero.
struct RtpVector {
  std::string hex;
  std::vector<uint8_t> payload;
  int pt, marker, seq;
  uint32_t ts, ssrc;
  int csrc_count, ext_words;
};

struct NackVector {
  std::string hex;
  uint32_t sender, media;
  std::vector<uint16_t> lost;
};

struct CompoundVector {
  std::string hex;
  std::vector<int> types;
};

struct Vectors {
  std::vector<RtpVector> rtp;
  std::vector<NackVector> nack;
  std::vector<CompoundVector> compound;
};

// Splits comma-separated integers, so "3,7,9" gives {3, 7, 9} and empty text gives an empty
// vector. A non-numeric item makes std::stoi throw.
inline std::vector<int> split_ints(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoi(item));
  return out;
}

// The fields are read in the order the script writes them, so a change to the script's column
// order breaks every row without any error. An empty output, for example when the script is
// missing, gives empty vectors, so callers check the sizes.
inline Vectors load_vectors(int seed = 1) {
  Vectors v;
  const std::string out = zubo_test::command_output(
      std::string("/usr/bin/python3 ") + ZUBO_SOURCE_DIR + "/tools/webviewer/rtp_codec.py vectors " + std::to_string(seed));
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "rtp") {
      RtpVector r;
      std::string payload;
      in >> r.hex >> payload >> r.pt >> r.marker >> r.seq >> r.ts >> r.ssrc >> r.csrc_count >> r.ext_words;
      r.payload = from_hex(payload);
      v.rtp.push_back(r);
    } else if (kind == "nack") {
      NackVector n;
      std::string lost;
      in >> n.hex >> n.sender >> n.media >> lost;
      // Each lost number is cut to 16 bits, the width of an RTP sequence number.
      for (int s : split_ints(lost)) n.lost.push_back(static_cast<uint16_t>(s));
      v.nack.push_back(n);
    } else if (kind == "compound") {
      CompoundVector c;
      std::string types;
      in >> c.hex >> types;
      c.types = split_ints(types);
      v.compound.push_back(c);
    }
  }
  return v;
}

}  // namespace rtp_test
