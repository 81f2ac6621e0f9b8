/*
 * Keeps one encrypted feature vector per face id, each as its own file in a directory set at init.
 * Init checks the path and the feature length, makes the directory when it is missing, and copies
 * 16 bytes of the local key from the activation record into the process-wide s_db. Until init
 * succeeds, every other call returns the not-init error. Add encrypts the fixed-length feature and
 * writes it through a temporary file and a rename. Read checks the file size against the padded
 * length, decrypts, and checks the unpadded length before it copies anything out. Nothing locks
 * s_db.
 */
#include "zubo_ipc_sdk/ai_detect_storage/ai_face_db.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_error.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/aes_inf.h"
#include "zubo_iot_sdk/ws_db_gw.h"

namespace {

constexpr int kErrFile = -7;
constexpr int kKeyLen = 16;
// padded_len adds at most 16 bytes, so the largest padded length stays below INT32_MAX. read needs
// this because it passes that length to Malloc as an int.
constexpr int kFeatureMax = INT32_MAX - 32;  // its padded file length still fits an int

// Set only by init. ready is written last, after path, key and length are in place.
struct FaceDb {
  char path[AI_FACE_PATH_BUF];
  int feature_len;
  uint8_t key[kKeyLen];
  bool ready;
};
FaceDb s_db;

struct FreeDelete {
  void operator()(uint8_t* p) const { Free(p); }
};
using Block = std::unique_ptr<uint8_t, FreeDelete>;

// Closes the descriptor on every return path of read, including the early error returns.
struct FdClose {
  int fd;
  ~FdClose() {
    if (fd >= 0) close(fd);
  }
};

bool id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// 1 to 15 characters of [A-Za-z0-9_-]: a file name inside the store, never a path.
bool valid_id(const char* id) {
  if (id == nullptr) return false;
  // Scanning stops at AI_FACE_ID_MAX + 1 characters. A 16th character then shows the id is too
  // long without reading further into an unterminated buffer.
  const size_t len = strnlen(id, AI_FACE_ID_MAX + 1);
  if (len == 0 || len > AI_FACE_ID_MAX) return false;
  for (size_t i = 0; i < len; ++i) {
    if (!id_char(id[i])) return false;
  }
  return true;
}

std::string face_file(const char* id) { return std::string(s_db.path) + "/" + id; }

// The ciphertext length is the next multiple of 16 strictly above the feature length. For example,
// 100 bytes gives (6 + 1) * 16 = 112, and 96 bytes also gives 112, because a whole block of
// padding is added.
size_t padded_len() { return (static_cast<size_t>(s_db.feature_len) / 16 + 1) * 16; }

// Retries on EINTR and on short writes. A write that returns 0 counts as a failure, so the loop
// cannot spin forever.
bool write_all(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Writes data to a temporary file beside the face's ("." is never in an id) and
// renames it over the face's file.
int replace_file(const char* id, const uint8_t* data, size_t len) {
  const std::string path = face_file(id);
  const std::string tmp = std::string(s_db.path) + "/." + id + ".new";
  // O_TRUNC overwrites a temporary file left behind by an earlier failed write.
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    PR_ERR("open fail\n");
    return kErrFile;
  }
  bool ok = write_all(fd, data, len);
  // fsync runs before the rename so the renamed file already holds its data. close still runs when
  // an earlier step failed, and every failure is kept in ok.
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (ok && rename(tmp.c_str(), path.c_str()) == 0) return UNI_OK;
  PR_ERR("write %s failed: %s", path.c_str(), strerror(errno));
  // On any failure the temporary file is removed and the face's previous file is left untouched.
  unlink(tmp.c_str());
  return kErrFile;
}

}  // namespace

int zubo_ipc_ai_face_db_init(const char* path, int feature_len) {
  if (path == nullptr || feature_len <= 0 || feature_len > kFeatureMax) {
    PR_ERR("pPath error");
    return UNI_COM_ERROR;
  }
  if (strnlen(path, AI_FACE_PATH_MAX + 1) > AI_FACE_PATH_MAX) {
    PR_ERR("path %.*s featureLen %d invalid", AI_FACE_PATH_MAX, path, feature_len);
    return UNI_COM_ERROR;
  }
  // opendir only tests whether the directory exists. mkdir creates the last path component alone,
  // so a missing parent makes init fail with -7.
  if (DIR* dir = opendir(path); dir != nullptr) {
    closedir(dir);
  } else {
    PR_NOTICE("Open dir failed...mkdir %s", path);
    if (mkdir(path, 0755) != 0) {
      PR_ERR("mkdir error");
      return kErrFile;
    }
    PR_NOTICE("mkdir ok");
  }
  GwAi ai{};
  if (const int ret = wd_gw_actv_if_read(&ai); ret != UNI_OK) {
    PR_ERR("wd_gw_actv_if_read fail:%d", ret);
    return ret;
  }
  // The key must hold at least 16 characters within the record's field, because exactly kKeyLen
  // bytes are copied below.
  if (strnlen(ai.lckey, sizeof ai.lckey) < kKeyLen) {
    PR_ERR("local key shorter than %d characters", kKeyLen);
    return UNI_COM_ERROR;
  }
  snprintf(s_db.path, sizeof s_db.path, "%s", path);
  memcpy(s_db.key, ai.lckey, kKeyLen);
  // Wipes the stack copy of the activation record once the key has been taken from it.
  memset(&ai, 0, sizeof ai);
  s_db.feature_len = feature_len;
  s_db.ready = true;
  PR_DEBUG("face store at %s, feature %d bytes", s_db.path, feature_len);
  return UNI_OK;
}

int zubo_ipc_ai_face_db_add(const char* face_id, const uint8_t* feature) {
  if (!s_db.ready) {
    PR_ERR("OPRT_LOCAL_AI_FACE_NOT_INIT");
    return OPRT_LOCAL_AI_FACE_NOT_INIT;
  }
  if (feature == nullptr || !valid_id(face_id)) {
    PR_ERR("pFace_id pData error");
    return UNI_COM_ERROR;
  }
  uint8_t* cipher = nullptr;
  uint32_t cipher_len = 0;
  // The whole fixed-length feature is encrypted. The encoder allocates cipher, and owned releases
  // it with Free on every path that follows.
  if (const int ret = aes128_ecb_encode(feature, static_cast<uint32_t>(s_db.feature_len), &cipher, &cipher_len,
                                        s_db.key);
      ret != UNI_OK) {
    PR_ERR("aes128_ecb_encode fail:%d", ret);
    return ret;
  }
  Block owned(cipher);
  PR_DEBUG("%s", face_file(face_id).c_str());
  PR_DEBUG("encoded_data_len %u", cipher_len);
  return replace_file(face_id, cipher, cipher_len);
}

int zubo_ipc_ai_face_db_delete(const char* face_id) {
  if (!s_db.ready) {
    PR_ERR("OPRT_LOCAL_AI_FACE_NOT_INIT");
    return OPRT_LOCAL_AI_FACE_NOT_INIT;
  }
  if (!valid_id(face_id)) {
    PR_ERR("pFace_id error");
    return UNI_COM_ERROR;
  }
  const std::string path = face_file(face_id);
  PR_DEBUG("\n %s\n", path.c_str());
  // A missing file counts as success, so deleting the same id twice returns 0 both times.
  if (access(path.c_str(), F_OK) != 0) {
    PR_DEBUG("(access(base,F_OK)) != 0 \n");
    return UNI_OK;
  }
  if (remove(path.c_str()) != 0) {
    PR_ERR("zbcam_ai_face_cfg_func delete failed, face_id = %s \n", face_id);
    return kErrFile;
  }
  PR_DEBUG("zbcam_ai_face_cfg_func delete ok face_id = %s \n", face_id);
  return UNI_OK;
}

int zubo_ipc_ai_face_db_read(const char* face_id, uint8_t* feature) {
  if (!s_db.ready) {
    PR_ERR("OPRT_LOCAL_AI_FACE_NOT_INIT");
    return OPRT_LOCAL_AI_FACE_NOT_INIT;
  }
  if (feature == nullptr || !valid_id(face_id)) {
    PR_ERR("pFace_id pData error");
    return UNI_COM_ERROR;
  }
  const std::string path = face_file(face_id);
  FdClose file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    PR_ERR("open %s fail\n", path.c_str());
    return kErrFile;
  }
  struct stat st {};
  const size_t want = padded_len();
  // The file must be a regular file whose size equals the padded length before any buffer is
  // allocated. Directories, truncated files and oversized files all get -2014.
  if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != want) {
    PR_ERR("decode feature len error");
    return OPRT_AI_FACE_FEATURE_LEN_ERR;
  }
  Block cipher(static_cast<uint8_t*>(Malloc(static_cast<int>(want))));
  if (!cipher) return UNI_MALLOC_FAILED;
  size_t got = 0;
  // A read that hits the end of the file early stops the loop, and the got != want check below
  // reports it.
  while (got < want) {
    const ssize_t n = read(file.fd, cipher.get() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != want) {
    PR_ERR("decode feature len error");
    return OPRT_AI_FACE_FEATURE_LEN_ERR;
  }
  uint8_t* plain = nullptr;
  uint32_t plain_len = 0;
  if (const int ret = aes128_ecb_decode(cipher.get(), static_cast<uint32_t>(want), &plain, &plain_len, s_db.key);
      ret != UNI_OK) {
    PR_ERR("aes128_ecb_decode fail. %d", ret);
    return ret;
  }
  Block owned(plain);
  // Any unpadded length other than the configured feature length is rejected, so feature is never
  // partly filled.
  if (aes128_unpad_len(plain, static_cast<int>(plain_len)) != s_db.feature_len) {
    PR_ERR("decode feature len error");
    return OPRT_AI_FACE_FEATURE_LEN_ERR;
  }
  memcpy(feature, plain, static_cast<size_t>(s_db.feature_len));
  return UNI_OK;
}

int zubo_ipc_ai_face_get_db_path(char* path) {
  if (!s_db.ready) {
    PR_ERR("OPRT_LOCAL_AI_FACE_NOT_INIT");
    return OPRT_LOCAL_AI_FACE_NOT_INIT;
  }
  if (path == nullptr) {
    PR_ERR("pPath error");
    return UNI_COM_ERROR;
  }
  // Any path accepted by init (at most 120 characters) fits in AI_FACE_PATH_BUF.
  snprintf(path, AI_FACE_PATH_BUF, "%s", s_db.path);
  return UNI_OK;
}
