// Debug printer of the SSL layer: lines go to the configuration's debug callback
// when their level is within the process-wide threshold.
#ifndef ZUBO_MIDDLEWARE_TLS_MBEDTLS_SSL_DEBUG_H
#define ZUBO_MIDDLEWARE_TLS_MBEDTLS_SSL_DEBUG_H

#include <stddef.h>

struct mbedtls_ssl_context;

void ssl_debug_print_msg(const mbedtls_ssl_context *ssl, int level, const char *file, int line, const char *format,
                         ...) __attribute__((format(printf, 5, 6)));
void ssl_debug_print_ret(const mbedtls_ssl_context *ssl, int level, const char *file, int line, const char *text,
                         int ret);
void ssl_debug_print_buf(const mbedtls_ssl_context *ssl, int level, const char *file, int line, const char *text,
                         const unsigned char *buf, size_t len);

// Each source file defines kSslDebugFile, the name its lines carry.
#define SSL_DEBUG_MSG(level, ...) ssl_debug_print_msg(ssl, level, kSslDebugFile, __LINE__, __VA_ARGS__)
#define SSL_DEBUG_RET(level, text, ret) ssl_debug_print_ret(ssl, level, kSslDebugFile, __LINE__, text, ret)
#define SSL_DEBUG_BUF(level, text, buf, len) ssl_debug_print_buf(ssl, level, kSslDebugFile, __LINE__, text, buf, len)

#endif
