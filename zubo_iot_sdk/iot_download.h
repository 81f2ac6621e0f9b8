#pragma once
// Plain HTTPS downloads: the firmware file in byte ranges with retries and a
// digest, and a picture into the caller's buffer.
#include <cstdint>

// Hands the unprocessed bytes (file offset of the first one, count) to the
// consumer, which sets *remain to the bytes it leaves unprocessed; 0 or an error.
using HttpcFileDataCb = int (*)(void* job, uint32_t total_len, uint32_t offset, const uint8_t* buf, uint32_t len,
                                uint32_t* remain);

// Downloads url (total_len bytes) through a buffer of buf_size bytes, up to 20
// tries resuming by range. digest receives HMAC-SHA-256 under key of the
// upper-case hex SHA-256 of the file. 0 or the last failure.
int httpc_get_file_v10(const char* url, uint32_t buf_size, HttpcFileDataCb data_cb, void* job, uint32_t total_len,
                       const uint8_t* key, int key_len, uint8_t digest[32]);

struct HttpPicBuf {
  uint8_t* buf;
  uint32_t size;  // capacity of buf
  uint32_t len;   // bytes read
};

// Up to 2 tries; -2 for a picture larger than the buffer.
int http_get_pic(const char* url, HttpPicBuf* pic);

// The pause between tries of both downloads (5000 ms); tests shorten it.
void httpc_download_set_retry_pause_ms(uint32_t ms);
