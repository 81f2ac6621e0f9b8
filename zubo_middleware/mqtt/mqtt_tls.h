#pragma once
// The TLS client calls the MQTT session makes, as a table so that the session
// links without the TLS wrapper. The wrapper's zubo_tls_connect, zubo_tls_write,
// zubo_tls_read and zubo_tls_disconnect fill it; until a table is installed a TLS
// session's connect step fails.
#include <cstdint>

struct TlsHandle;

using TlsIoSendFn = int (*)(void* io_ctx, const uint8_t* data, int len);
using TlsIoRecvFn = int (*)(void* io_ctx, uint8_t* buf, int len);

struct MqttTlsOps {
  int (*connect)(TlsHandle** out, const char* host, int port, int check_host, void* io_ctx,
                 TlsIoSendFn send, TlsIoRecvFn recv, int socket, int timeout_s);
  int (*write)(TlsHandle* tls, const uint8_t* data, uint32_t len);
  int (*read)(TlsHandle* tls, uint8_t* buf, uint32_t size);
  int (*disconnect)(TlsHandle* tls);
};

// Installs the table used by later connections (null removes it).
void mqtt_set_tls_ops(const MqttTlsOps* ops);
