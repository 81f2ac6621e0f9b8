// Allocation hooks of the SSL layer: every block the layer owns comes from here.
#ifndef ZUBO_MIDDLEWARE_TLS_MBEDTLS_SSL_ALLOC_H
#define ZUBO_MIDDLEWARE_TLS_MBEDTLS_SSL_ALLOC_H

#include <stddef.h>

void *ssl_calloc(size_t count, size_t size);
void ssl_free(void *ptr);

#endif
