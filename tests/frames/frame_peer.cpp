/*
 * Builds a batch of parse and pack requests as newline-separated JSON, hands the whole batch in
 * one run to the Python frames tool through a temporary file, and reads back one JSON answer per
 * output line. parse and pack each append one request through add, which returns that request's
 * index. Call run after all requests are queued; answers are matched to those indexes by order.
 * Requests and their count are not cleared by run, so a second run sends the whole batch again.
 */
#include "tests/frames/frame_peer.h"
#include "tests/support/hex.h"
#include "tests/support/tree_paths.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace frames_test {

// Reads two characters at a time and drops a trailing odd character, so "0aff" gives {0x0a, 0xff}
// and "0af" gives only {0x0a}.
std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Each request is one unformatted JSON line so the tool can split the batch on newlines; the
// returned index is the position at which run later places that request's answer.
size_t FramePeer::add(Json req) {
  char* text = cJSON_PrintUnformatted(req.get());
  requests_ += text;
  requests_ += "\n";
  cJSON_free(text);
  return count_++;
}

size_t FramePeer::parse(const std::string& version, const std::string& key, const std::vector<uint8_t>& frame) {
  Json req(cJSON_CreateObject());
  cJSON_AddStringToObject(req.get(), "op", "parse");
  cJSON_AddStringToObject(req.get(), "version", version.c_str());
  cJSON_AddStringToObject(req.get(), "key", key.c_str());
  cJSON_AddStringToObject(req.get(), "frame", to_hex(frame.data(), frame.size()).c_str());
  return add(std::move(req));
}

size_t FramePeer::pack(const std::string& version, const std::string& key, const std::string& json, int protocol,
                       uint32_t seq, uint32_t t) {
  Json req(cJSON_CreateObject());
  cJSON_AddStringToObject(req.get(), "op", "pack");
  cJSON_AddStringToObject(req.get(), "version", version.c_str());
  cJSON_AddStringToObject(req.get(), "key", key.c_str());
  cJSON_AddStringToObject(req.get(), "json", json.c_str());
  cJSON_AddNumberToObject(req.get(), "protocol", protocol);
  cJSON_AddNumberToObject(req.get(), "seq", seq);
  cJSON_AddNumberToObject(req.get(), "t", t);
  return add(std::move(req));
}

bool FramePeer::run() {
  char path[] = "/tmp/frames-in-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  // A short or failed write counts as failure: the tool is then not started, answers stay empty,
  // and run returns false unless nothing was queued.
  const bool written = write(fd, requests_.data(), requests_.size()) == static_cast<ssize_t>(requests_.size());
  close(fd);
  // The tool gets the whole batch on stdin through shell redirection from the temporary file,
  // which is unlinked only after the tool's output has been read.
  const std::string cmd = "/usr/bin/python3 " + ZUBO_SOURCE_DIR + "/tools/testcloud/frames.py batch < " + path;
  std::string out;
  FILE* p = written ? popen(cmd.c_str(), "r") : nullptr;
  if (p) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  unlink(path);
  answers_.clear();
  size_t start = 0;
  // Each newline-terminated line becomes one answer, and a final line without a newline is
  // dropped; a line that cJSON cannot parse still adds an answer, holding null.
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    answers_.emplace_back(cJSON_Parse(out.substr(start, nl - start).c_str()));
  }
  // True means only that the number of lines matched the number of requests, not that any answer
  // reports ok.
  return answers_.size() == count_;
}

}  // namespace frames_test
