// Debug printer of the SSL layer.
#include "zubo_middleware/tls/mbedtls/ssl_debug.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "zubo_middleware/tls/mbedtls/ssl.h"

namespace {
std::atomic<int> g_threshold{0};

bool debug_wanted(const mbedtls_ssl_context *ssl, int level) {
  return ssl != nullptr && ssl->conf != nullptr && ssl->conf->f_dbg != nullptr && level <= g_threshold.load();
}

void emit(const mbedtls_ssl_context *ssl, int level, const char *file, int line, const char *text) {
  ssl->conf->f_dbg(ssl->conf->p_dbg, level, file, line, text);
}
}  // namespace

void mbedtls_debug_set_threshold(int threshold) { g_threshold = threshold; }

// The message is formatted into at most 510 characters so that a newline and a terminator always
// fit. For example, a 600-character message is cut to 510, the newline goes at index 510 and the
// terminator at 511.
void ssl_debug_print_msg(const mbedtls_ssl_context *ssl, int level, const char *file, int line, const char *format,
                         ...) {
  if (!debug_wanted(ssl, level)) return;
  char text[512];
  va_list args;
  va_start(args, format);
  // vsnprintf returns the length the whole message would have, not the length it wrote, so the
  // value is clamped below before it is used as an index.
  int n = std::vsnprintf(text, sizeof(text) - 1, format, args);
  va_end(args);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n) < sizeof(text) - 2 ? static_cast<size_t>(n) : sizeof(text) - 2;
  text[len] = '\n';
  text[len + 1] = '\0';
  emit(ssl, level, file, line, text);
}

void ssl_debug_print_ret(const mbedtls_ssl_context *ssl, int level, const char *file, int line, const char *text,
                         int ret) {
  // Want-read and want-write are not failures.
  if (!debug_wanted(ssl, level) || ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) return;
  char line_text[256];
  // For a negative code, the magnitude is also shown in hex: -1 prints as "returned -1 (-0x0001)".
  std::snprintf(line_text, sizeof(line_text), "%s() returned %d (-0x%04x)\n", text, ret,
                static_cast<unsigned>(ret < 0 ? -ret : ret));
  emit(ssl, level, file, line, line_text);
}

void ssl_debug_print_buf(const mbedtls_ssl_context *ssl, int level, const char *file, int line, const char *text,
                         const unsigned char *buf, size_t len) {
  if (!debug_wanted(ssl, level)) return;
  char out[512];
  std::snprintf(out, sizeof(out), "dumping '%s' (%zu bytes)\n", text, len);
  emit(ssl, level, file, line, out);
  // Each row holds up to 16 bytes after a hex offset, and each row goes to the callback as its own
  // line. A 16-byte row needs about 55 characters, far below the buffer size. An empty buffer
  // prints only the heading line.
  for (size_t row = 0; row < len; row += 16) {
    int pos = std::snprintf(out, sizeof(out), "%04zx: ", row);
    for (size_t i = row; i < len && i < row + 16; ++i) pos += std::snprintf(out + pos, sizeof(out) - pos, " %02x", buf[i]);
    std::snprintf(out + pos, sizeof(out) - pos, "\n");
    emit(ssl, level, file, line, out);
  }
}
