// httpget: one GET (whole file or a byte range) or form POST through the
// HTTP request interface. Prints "status S length N" and writes the body to
// the -o file when given.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zubo_adapter/uni_log.h"
#include "zubo_middleware/httpc/http_inf.h"
#include "zubo_middleware/tls/zubo_tls.h"

namespace {

constexpr const char* kUsage =
    "usage: httpget URL [--ca FILE] [--range START,LEN] [-o FILE] [--post DATA] [--verbose]\n";

// range_len 0 means the whole file, since parse_range never stores 0.
struct Options {
  std::string url, ca, out, post;
  bool has_post = false;
  bool verbose = false;
  uint32_t range_start = 0;
  uint32_t range_len = 0;
};

// Kept global so that cloud_add_ca_to_tls, which receives no options, can read the --ca path.
Options g_options;

// Passed as the request's user data and filled in by on_response; length counts body bytes even
// when no -o file is open.
struct Result {
  FILE* out = nullptr;
  long long length = 0;
  int status = 0;
};

// Stores the status, then reads the body in 16 KiB chunks until the read returns 0 or less, and
// passes that value on. Each chunk goes to the -o file when one is open, and a short write returns
// -1. The buffer is static, shared by every call.
int on_response(HttpInfResponse* resp) {
  auto* r = static_cast<Result*>(resp->user_data);
  r->status = resp->status_code;
  static uint8_t buf[16384];
  for (;;) {
    const int n = http_inf_read_content(resp, buf, sizeof(buf));
    if (n <= 0) return n;
    if (r->out != nullptr && fwrite(buf, 1, static_cast<size_t>(n), r->out) != static_cast<size_t>(n)) return -1;
    r->length += n;
  }
}

// Accepts decimal "START,LEN" with nothing after LEN. For example, "100,50" gives start 100 and
// length 50. "100," fails because no digits follow the comma, and "5,0" fails because the length
// is zero. Both values must fit in 32 bits.
bool parse_range(const char* text, Options* o) {
  char* end = nullptr;
  const unsigned long start = strtoul(text, &end, 10);
  if (end == text || *end != ',') return false;
  const char* len_text = end + 1;
  const unsigned long len = strtoul(len_text, &end, 10);
  if (end == len_text || *end != '\0' || start > UINT32_MAX || len == 0 || len > UINT32_MAX) return false;
  o->range_start = static_cast<uint32_t>(start);
  o->range_len = static_cast<uint32_t>(len);
  return true;
}

// An option that takes a value is recognised only when another argument follows it. The first
// argument not starting with '-' becomes the URL, and any further bare argument or unknown flag
// fails. A URL is required, and --post with --range is refused.
bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--ca" && has_value) {
      o->ca = argv[++i];
    } else if (a == "-o" && has_value) {
      o->out = argv[++i];
    } else if (a == "--post" && has_value) {
      o->post = argv[++i];
      o->has_post = true;
    } else if (a == "--range" && has_value) {
      if (!parse_range(argv[++i], o)) return false;
    } else if (a == "--verbose") {
      o->verbose = true;
    } else if (o->url.empty() && a[0] != '-') {
      o->url = a;
    } else {
      return false;
    }
  }
  return !o->url.empty() && !(o->has_post && o->range_len != 0);
}

}  // namespace

// The device core's CA list stands here for the --ca file.
int cloud_add_ca_to_tls(mbedtls_x509_crt* chain, const char*) {
  // Returns -901 when no --ca was given; otherwise returns mbedtls's result for parsing that file
  // into the chain.
  return g_options.ca.empty() ? -901 : mbedtls_x509_crt_parse_file(chain, g_options.ca.c_str());
}

// Only reports the refused host and returns 0.
int cloud_replace_ca(const char* host) {
  std::fprintf(stderr, "httpget: certificate of %s refused\n", host);
  return 0;
}

void log_serv_handle_err_log_seq_cb(LogSeq*, uint32_t, uint32_t) {}

int main(int argc, char** argv) {
  if (!parse(argc, argv, &g_options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // With SIGPIPE ignored, writing to a closed socket returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  // Log lines go to standard error, the result to standard output.
  uni_log_create_manage(g_options.verbose ? LOG_LEVEL_DEBUG : LOG_LEVEL_ERR, 1024,
                        [](const char* line) { std::fputs(line, stderr); });
  Result result;
  // The output file is opened before any request, so a bad -o path fails without touching the
  // network.
  if (!g_options.out.empty()) {
    result.out = std::fopen(g_options.out.c_str(), "wb");
    if (result.out == nullptr) {
      std::perror(g_options.out.c_str());
      return 1;
    }
  }
  int ret = 0;
  if (g_options.has_post) {
    ret = http_inf_client_post(g_options.url.c_str(), on_response,
                               reinterpret_cast<const uint8_t*>(g_options.post.data()),
                               static_cast<int>(g_options.post.size()), nullptr, nullptr, nullptr, &result);
  } else {
    ret = http_inf_client_get_file(g_options.url.c_str(), on_response, &result, g_options.range_start,
                                   g_options.range_len);
  }
  if (result.out != nullptr) std::fclose(result.out);
  // On failure, only "error N" is printed, not the status line; the -o file may already hold part
  // of the body.
  if (ret != 0) {
    std::printf("error %d\n", ret);
    return 1;
  }
  std::printf("status %d length %lld\n", result.status, result.length);
  return 0;
}
