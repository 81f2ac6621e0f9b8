#pragma once
// TLS client over a TCP socket the caller has connected: loads the built-in
// root and the CA the device core keeps for the host, verifies the host name,
// runs the handshake on the socket with a receive time-out, then carries the
// application data through the caller's callbacks. Reads and writes are
// serialised per connection by two separate mutexes.
#include <cstdint>

#include "zubo_adapter/uni_thread.h"
#include "zubo_middleware/tls/mbedtls/ssl.h"

using TlsSendFn = int (*)(void* io_ctx, const uint8_t* data, int len);
using TlsRecvFn = int (*)(void* io_ctx, uint8_t* buf, int len);

struct TlsHandle {
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt ca_chain;
  int socket;
  int timeout_s;
  MutexHandle write_mutex;
  MutexHandle read_mutex;
  // Application data callbacks after the handshake.
  void* io_ctx;
  TlsSendFn send;
  TlsRecvFn recv;
  // A failed handshake's code: every later read and write returns it.
  int handshake_error;
};

int zubo_tls_init();
int zubo_tls_connect(TlsHandle** out, const char* host, int port, int check_host, void* io_ctx,
                     TlsSendFn send, TlsRecvFn recv, int socket, int timeout_s);
int zubo_tls_write(TlsHandle* handle, const uint8_t* data, uint32_t len);
int zubo_tls_read(TlsHandle* handle, uint8_t* buf, uint32_t size);
int zubo_tls_disconnect(TlsHandle* handle);
void zubo_tls_set_load_cert(int flag);
void zubo_tls_set_ssl_verify(int mode);
int zubo_tls_parse_cert(mbedtls_x509_crt* chain, const uint8_t* cert, uint32_t len);
void zubo_tls_set_uuid_authkey(const char* uuid, const char* authkey);

// The device core's CA list, defined by the object-storage module.
// Adds the CA stored for the host to the chain (-901 when none is stored).
int cloud_add_ca_to_tls(mbedtls_x509_crt* chain, const char* host);
// Fetches the host's CA again and replaces the stored one.
int cloud_replace_ca(const char* host);
