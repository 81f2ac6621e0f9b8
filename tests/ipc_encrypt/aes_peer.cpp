/*
 * Runs tools/aescbc/aescbc.py under python3 as an independent AES-128-CBC peer. aes_peer writes
 * the input bytes to a fresh temporary file and runs the script with the key and IV in hex,
 * redirecting its output to a second temporary file. It then reads that file back and removes both
 * files. bytes_of and pattern build the tests' inputs: the bytes of a text, and n bytes drawn from
 * a seeded linear congruential sequence.
 */
#include "tests/ipc_encrypt/aes_peer.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "tests/support/command.h"
#include "tests/support/hex.h"
#include "tests/support/tree_paths.h"

namespace enc_test {

namespace {

using zubo_test::to_hex;

}  // namespace

PeerResult aes_peer(const std::string& op, const Bytes& key, const Bytes& iv, const Bytes& in, bool raw) {
  char in_path[] = "/tmp/aes_peer_in_XXXXXX";
  char out_path[] = "/tmp/aes_peer_out_XXXXXX";
  const int in_fd = mkstemp(in_path);
  const int out_fd = mkstemp(out_path);
  PeerResult r;
  // When either temporary file cannot be made, the result keeps ok false and an empty out.
  if (in_fd < 0 || out_fd < 0) return r;
  // Only the output file's path is needed, because the shell redirection reopens it.
  close(out_fd);
  // Empty input skips the write and leaves the file empty; a short write means the script is never
  // run and ok stays false.
  const bool written = in.empty() || write(in_fd, in.data(), in.size()) == static_cast<ssize_t>(in.size());
  close(in_fd);
  if (written) {
    int status = -1;
    zubo_test::command_output(std::string("/usr/bin/python3 ") + ZUBO_SOURCE_DIR + "/tools/aescbc/aescbc.py " + op +
                                  " --key " + to_hex(key) + " --iv " + to_hex(iv) + (raw ? " --raw" : "") + " < " + in_path +
                                  " > " + out_path,
                              &status);
    r.ok = status == 0;
    std::ifstream f(out_path, std::ios::binary);
    // The output is read even when the status is nonzero, so out may hold partial output while ok
    // is false.
    r.out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  unlink(in_path);
  unlink(out_path);
  return r;
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes pattern(size_t n, uint32_t seed) {
  Bytes out(n);
  // Each byte is the top 8 bits of the next 32-bit state; the seed is first multiplied so that
  // neighbouring seeds start far apart.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

}  // namespace enc_test
