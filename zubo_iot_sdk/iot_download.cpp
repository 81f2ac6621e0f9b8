/*
 * Downloads files and pictures over HTTP, with retries. httpc_get_file_v10 allocates a FileJob
 * with its buffer directly after it, download repeats try_once, whose range request resumes at the
 * job's offset, and __httpc_getfile_cb hands each try's bytes to the caller's data callback and
 * hashes what the callback consumed. After a successful download the SHA-256 becomes uppercase
 * hex, and an HMAC-SHA256 of that text under the caller's key is the digest. http_get_pic reads a
 * whole picture into the caller's buffer in up to two tries, and both paths share one pause
 * between tries.
 */
#include "zubo_iot_sdk/iot_download.h"

#include <mbedtls/md.h>
#include <mbedtls/sha256.h>

#include <atomic>
#include <cstring>
#include <new>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_iot_sdk/iot_httpc.h"
#include "zubo_middleware/httpc/http_inf.h"

namespace {

// Tries per file and per picture; a file try that ends in HTTP_INF_ERR_RANGE stops the count and
// makes one full try.
constexpr int kFileTries = 20;
constexpr int kPicTries = 2;
// Pause between tries in milliseconds; atomic so httpc_download_set_retry_pause_ms may run on
// another thread during a download.
std::atomic<uint32_t> g_pause_ms{5000};

// 206 is accepted because resumed tries ask for a range.
bool status_ok(const HttpInfResponse* resp) { return resp->status_code == 200 || resp->status_code == 206; }

// One download and the state carried across its tries.
struct FileJob {
  HttpcFileDataCb data_cb;
  void* job;
  uint32_t total_len;
  uint32_t offset;   // bytes received: where the next range starts
  uint32_t pending;  // received bytes the consumer left at the buffer start
  uint32_t buf_size;
  uint8_t* buf;
  mbedtls_sha256_context sha;
};

// Starts over at the beginning of the file.
void restart(FileJob* f) {
  // The hash restarts too, since it covers the bytes from the file's start.
  f->offset = 0;
  f->pending = 0;
  mbedtls_sha256_starts_ret(&f->sha, 0);
}

// Reads one try's body, hands it to the consumer and hashes what it took.
int __httpc_getfile_cb(HttpInfResponse* resp) {
  auto* f = static_cast<FileJob*>(resp->user_data);
  if (!status_ok(resp)) {
    PR_ERR("download answered with status %d", resp->status_code);
    return UNI_COM_ERROR;
  }
  // f->offset - f->pending is the file position of buf[0], which the callback receives as its
  // offset.
  const uint32_t start = f->offset;
  uint32_t got = 0;
  int ret = 0;
  for (;;) {
    // With a known content length the try stops once that many bytes arrived; otherwise it reads
    // until a read returns 0.
    if (resp->content_len > 0 && got >= static_cast<uint32_t>(resp->content_len)) break;
    // New bytes land after the ones the consumer left, in the rest of the buffer.
    const int n = resp->read(resp->session, f->buf + f->pending, f->buf_size - f->pending);
    if (n < 0) {
      PR_ERR("socket rev error %d", n);
      ret = IOT_HTTPC_ERR_RECV;
      break;
    }
    if (n == 0) {
      PR_DEBUG("socket rev empty this time");
      break;
    }
    got += static_cast<uint32_t>(n);
    f->offset += static_cast<uint32_t>(n);
    f->pending += static_cast<uint32_t>(n);
    uint32_t remain = 0;
    // The consumer reports in remain how many bytes at the end of what it was given it did not
    // take.
    ret = f->data_cb(f->job, f->total_len, f->offset - f->pending, f->buf, f->pending, &remain);
    // A remain above pending cannot be honoured, and one equal to buf_size leaves no room to read
    // more, so either ends the try.
    if (ret == 0 && (remain > f->pending || remain == f->buf_size)) ret = UNI_COM_ERROR;  // nothing could follow
    if (ret != 0) {
      PR_ERR("data handle error %d", ret);
      break;
    }
    // Example: buf_size 1024, nothing pending, 1024 bytes read, remain 100: 924 bytes are hashed,
    // 100 move to the front, and the next read gets up to 924 bytes.
    const uint32_t done = f->pending - remain;
    mbedtls_sha256_update_ret(&f->sha, f->buf, done);
    memmove(f->buf, f->buf + done, remain);
    f->pending = remain;
  }
  PR_DEBUG("This Time Download %u Byte. Offset:%u", got, start);
  if (ret != 0) {
    PR_ERR("download error this time %d", ret);
    return ret;
  }
  // A connection that ends before content_len bytes is an error, so download tries again from the
  // new offset.
  if (resp->content_len > 0 && got < static_cast<uint32_t>(resp->content_len)) {
    PR_ERR("download finish this time.But Content Is Not Enough %u %u", got, static_cast<uint32_t>(resp->content_len));
    return IOT_HTTPC_ERR_SHORT;
  }
  PR_DEBUG("download success this time");
  return 0;
}

int try_once(const char* url, FileJob* f, bool full) {
  // Without a known total length no range is asked; otherwise the range runs from offset to the
  // end, e.g. total 5000 after 2000 bytes asks from 2000 for 3000 bytes.
  if (full || f->total_len == 0) return http_inf_client_get_file(url, __httpc_getfile_cb, f, 0, 0);
  return http_inf_client_get_file(url, __httpc_getfile_cb, f, f->offset, f->total_len - f->offset);
}

// Each byte gives two characters, high nibble first (0xA5 gives A5); no terminator is written.
void hex_upper(const uint8_t* bytes, int n, char* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < n; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0F];
  }
}

int download(const char* url, FileJob* f) {
  int ret = 0;
  // offset and pending survive between tries, so each retry resumes where the previous one
  // stopped.
  for (int tries = 1; tries <= kFileTries; ++tries) {
    PR_DEBUG("try:%d offset:%u total_size:%u", tries, f->offset, f->total_len);
    ret = try_once(url, f, false);
    if (ret == 0) {
      PR_DEBUG("download file finish");
      return 0;
    }
    if (ret == HTTP_INF_ERR_RANGE) {
      // A resume the server does not answer with the range: the file from its start.
      PR_NOTICE("Server Not Support Range Mode. Try Download in Full Mode Once");
      restart(f);
      // The full try's result is returned without further retries.
      return try_once(url, f, true);
    }
    // No pause follows the last try.
    if (tries < kFileTries) uni_system_sleep(g_pause_ms.load());
  }
  return ret;
}

}  // namespace

void httpc_download_set_retry_pause_ms(uint32_t ms) { g_pause_ms.store(ms); }

int httpc_get_file_v10(const char* url, uint32_t buf_size, HttpcFileDataCb data_cb, void* job, uint32_t total_len,
                       const uint8_t* key, int key_len, uint8_t digest[32]) {
  // A null key is allowed only with key_len 0.
  if (url == nullptr || job == nullptr || data_cb == nullptr || digest == nullptr || buf_size == 0 ||
      (key == nullptr && key_len > 0) || key_len < 0) {
    PR_ERR("invalid param");
    return UNI_INVALID_PARM;
  }
  // One allocation holds the job and, right after it, the buf_size-byte buffer that f + 1 points
  // to.
  auto* f = static_cast<FileJob*>(Malloc(static_cast<int>(sizeof(FileJob) + buf_size)));
  if (f == nullptr) {
    PR_ERR("malloc fails %u", buf_size);
    return UNI_MALLOC_FAILED;
  }
  new (f) FileJob{data_cb, job, total_len, 0, 0, buf_size, reinterpret_cast<uint8_t*>(f + 1), {}};
  mbedtls_sha256_init(&f->sha);
  mbedtls_sha256_starts_ret(&f->sha, 0);
  char shown[160];
  PR_NOTICE("begin to download file. total_len:%u url:%s", total_len, http_url_for_log(url, shown, sizeof(shown)));
  int ret = download(url, f);
  if (ret == 0) {
    uint8_t sha[32];
    char hex[64];
    mbedtls_sha256_finish_ret(&f->sha, sha);
    hex_upper(sha, 32, hex);
    // The HMAC covers the 64 hex characters, not the 32 raw hash bytes, and writes 32 bytes to
    // digest; digest is written only on success.
    ret = mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key, static_cast<size_t>(key_len),
                          reinterpret_cast<const uint8_t*>(hex), sizeof(hex), digest);
  }
  mbedtls_sha256_free(&f->sha);
  Free(f);
  return ret;
}

namespace {

int __httpc_getpic_cb(HttpInfResponse* resp) {
  auto* pic = static_cast<HttpPicBuf*>(resp->user_data);
  // Each try fills the buffer from its start again.
  pic->len = 0;
  // Only 200 is accepted here, as picture requests ask for no range.
  if (resp->status_code != 200) {
    PR_ERR("download answered with status %d", resp->status_code);
    return UNI_COM_ERROR;
  }
  // A declared length larger than the buffer is refused before reading, and http_get_pic then
  // stops retrying.
  if (resp->content_len > 0 && static_cast<uint32_t>(resp->content_len) > pic->size) {
    PR_ERR("picture of %d bytes over the buffer of %u", resp->content_len, pic->size);
    return UNI_INVALID_PARM;
  }
  for (;;) {
    if (resp->content_len > 0 && pic->len >= static_cast<uint32_t>(resp->content_len)) return 0;
    if (pic->len == pic->size) {
      // A body without its length that fills the buffer: only its end may follow.
      uint8_t probe = 0;
      const int n = resp->read(resp->session, &probe, 1);
      // No further byte means the picture fit the buffer exactly.
      if (n == 0) return 0;
      PR_ERR("picture over the buffer of %u", pic->size);
      return n < 0 ? IOT_HTTPC_ERR_RECV : UNI_INVALID_PARM;
    }
    const int n = resp->read(resp->session, pic->buf + pic->len, pic->size - pic->len);
    if (n < 0) {
      PR_ERR("socket rev error %d", n);
      return IOT_HTTPC_ERR_RECV;
    }
    if (n == 0) {
      PR_DEBUG("socket rev empty this time");
      // A read that ends early is success only when no length was declared.
      return resp->content_len > 0 ? IOT_HTTPC_ERR_SHORT : 0;
    }
    pic->len += static_cast<uint32_t>(n);
  }
}

}  // namespace

int http_get_pic(const char* url, HttpPicBuf* pic) {
  if (url == nullptr || pic == nullptr || pic->buf == nullptr) {
    PR_ERR("invalid param");
    return UNI_INVALID_PARM;
  }
  char shown[160];
  PR_NOTICE("begin to download file. url:%s", http_url_for_log(url, shown, sizeof(shown)));
  int ret = 0;
  for (int tries = 1; tries <= kPicTries; ++tries) {
    PR_DEBUG("try:%d", tries);
    ret = http_inf_client_get(url, __httpc_getpic_cb, pic);
    if (ret == 0) {
      PR_DEBUG("download file finish");
      return 0;
    }
    if (ret == UNI_INVALID_PARM) break;  // the same picture cannot fit a second time
    if (tries < kPicTries) uni_system_sleep(g_pause_ms.load());
  }
  return ret;
}
