/*
 * Supplies the shared machinery of the HTTP client tests. The CA-list and log-sequence hooks
 * record every call into g_doubles, and its ca_file decides whether a chain gets the test CA.
 * capture_log routes each log line into a mutex-guarded string that captured_log copies out.
 * PythonPeer forks the Python server and learns its port from the first line it prints.
 * collect_body drains a response into a Download, and HttpTest::SetUp resets g_doubles and starts
 * the capture before each test.
 */
#include "tests/http/http_fixture.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>

#include "tests/support/tree_paths.h"
#include "zubo_adapter/uni_log.h"

namespace httptest {

// Written by the hook functions below and replaced as a whole in HttpTest::SetUp, so its vectors
// hold only what the current test caused.
DoubleRecord g_doubles;

}  // namespace httptest

// The device core's CA list: the test CA for every host.
int cloud_add_ca_to_tls(mbedtls_x509_crt *chain, const char *host) {
  httptest::g_doubles.ca_added.push_back(host);
  const std::string &file = httptest::g_doubles.ca_file;
  // The host is recorded before anything else, so even a failed add shows up in ca_added; an empty
  // ca_file returns -901 without touching the chain.
  return file.empty() ? -901 : mbedtls_x509_crt_parse_file(chain, file.c_str());
}

int cloud_replace_ca(const char *host) {
  httptest::g_doubles.ca_replaced.push_back(host);
  return 0;
}

// The online log service's end callback of error sequences.
void log_serv_handle_err_log_seq_cb(LogSeq *seq, uint32_t, uint32_t repeat_count) {
  httptest::g_doubles.log_seq_ends.emplace_back(seq->name, repeat_count);
}

namespace httptest {

namespace {

std::mutex g_log_lock;
std::string g_log;

}  // namespace

void capture_log() {
  // The sink appends each line plus a newline under g_log_lock, the same lock captured_log takes,
  // so a copy never sees a half-appended line.
  uni_log_create_manage(LOG_LEVEL_TRACE, 1024, [](const char *line) {
    std::lock_guard<std::mutex> lock(g_log_lock);
    g_log += line;
    g_log += '\n';
  });
}

std::string captured_log() {
  std::lock_guard<std::mutex> lock(g_log_lock);
  return g_log;
}

PythonPeer::PythonPeer(const std::string &root, const std::string &cert, const std::string &key) {
  int out[2];
  // When pipe fails the constructor returns with port_ 0 and pid_ -1, so ready() is false and the
  // destructor has no child to kill.
  if (pipe(out) != 0) return;
  std::vector<std::string> args = {"/usr/bin/python3", std::string(ZUBO_SOURCE_DIR) + "/tools/http_peer/http_peer.py",
                                   "--root", root};
  if (!cert.empty()) args.insert(args.end(), {"--cert", cert, "--key", key});
  pid_ = fork();
  if (pid_ == 0) {
    // In the child, stdout becomes the pipe's write end so the peer's first line reaches the
    // parent.
    dup2(out[1], 1);
    close(out[0]);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails; the parent then reads end of file and leaves port_ at 0.
    _exit(127);
  }
  // The parent closes its write end, so a child that exits without printing gives a read of 0
  // instead of waiting for the full 5-second poll timeout.
  close(out[1]);
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  // Reads until a newline has arrived, a 5-second poll passes with no data, or the pipe reports
  // end of file or an error.
  while (line.find('\n') == std::string::npos && poll(&p, 1, 5000) == 1) {
    char buf[64];
    const ssize_t n = read(out[0], buf, sizeof(buf));
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  // For "PORT 8123\n", substr(5) is "8123\n" and stoi gives 8123; any other first line leaves
  // port_ 0.
  if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
}

PythonPeer::~PythonPeer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

int collect_body(HttpInfResponse *resp) {
  auto *d = static_cast<Download *>(resp->user_data);
  ++d->calls;
  d->status = resp->status_code;
  d->content_len = resp->content_len;
  d->chunked = resp->chunked;
  d->extra = resp->extra;
  // The body is read in 8192-byte pieces; the first non-positive result ends the loop and is kept
  // in final_read, so 0 marks a complete body and a negative value the read error.
  std::vector<uint8_t> buf(8192);
  for (;;) {
    const int n = http_inf_read_content(resp, buf.data(), static_cast<uint32_t>(buf.size()));
    if (n <= 0) {
      d->final_read = n;
      return n;
    }
    d->body.append(reinterpret_cast<char *>(buf.data()), static_cast<size_t>(n));
  }
}

std::string random_bytes(size_t n) {
  // Seeded with n, so a given size yields the same bytes on every run and a failure can be
  // reproduced.
  std::mt19937 gen(static_cast<unsigned>(n));
  std::string out(n, '\0');
  for (auto &c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

void write_file(const std::string &path, const std::string &data) {
  std::ofstream(path, std::ios::binary) << data;
}

HttpTest::HttpTest() : pki_(dir_) {}

void HttpTest::SetUp() {
  ASSERT_TRUE(pki_.ok) << "test PKI could not be generated";
  signal(SIGPIPE, SIG_IGN);  // a peer that closed early gives a send error
  g_doubles = DoubleRecord{pki_.ca_crt, {}, {}, {}};
  capture_log();
}

std::string HttpTest::url(const PythonPeer &peer, const std::string &path, bool tls) const {
  return std::string(tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(peer.port()) + path;
}

}  // namespace httptest
