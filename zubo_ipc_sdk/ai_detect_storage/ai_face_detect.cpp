/*
 * Uploads face detection reports to the cloud and downloads known faces' pictures from it. Before
 * each report, update_path fetches the storage configuration into s_detect.config and asks for a
 * CA for the host bucket.endpoint. names_of then builds object names from the current second. Each
 * picture is encrypted with a random IV and put under the face path, and a JSON body naming the
 * two objects is sent. For a new face, the answer is read as the new id. update_cloud_face lists
 * the known faces and downloads each one with no file in the face store, passing it to the picture
 * callback. Every step is recorded in a log sequence, and end() records an error entry and
 * restarts it.
 */
#include "zubo_ipc_sdk/ai_detect_storage/ai_face_detect.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_error.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/log_seq.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/iot_download.h"
#include "zubo_iot_sdk/log_serv.h"
#include "zubo_ipc_sdk/ai_detect_storage/ai_face_db.h"
#include "zubo_ipc_sdk/https/httpc_ipc.h"
#include "zubo_middleware/httpc/httpc.h"
#include "zubo_base/json_owned.h"

namespace {

constexpr int kErrMember = -803;
constexpr int kErrUpload = -5;
constexpr int kErrNotInit = OPRT_LOCAL_AI_FACE_NOT_INIT;
constexpr char kScheme[] = "https://";
constexpr size_t kSchemeLen = sizeof kScheme - 1;
// One byte is kept for the terminator that copy_text copies along with the text.
constexpr size_t kTokenMax = CLOUD_CFG_TOKEN - 1;
constexpr size_t kTextMax = CLOUD_CFG_TEXT - 1;

enum AiFaceKind { kListKind = 0, kSignedKind = 1, kNewKind = 2 };

// Shared process-wide and without a lock. ready is set only by storage_init and gates the signed,
// new and list calls. upload_pic and download_pic do not check it.
struct Detect {
  bool ready;
  AiFacePicCb pic_cb;
  cloud_storage_cfg_t config;
  LogSeq* seq;
  uint32_t last_t;    // second of the last report's pictures
  uint32_t repeats;   // further reports within that second
};
Detect s_detect;

// FreeDelete releases with free() and holds the encryption output. PoolDelete releases with the
// pool's Free and holds blocks from Malloc.
struct FreeDelete {
  void operator()(uint8_t* p) const { free(p); }
};

struct PoolDelete {
  void operator()(void* p) const { Free(p); }
};

// ---- Log sequence ----

void log_ai_face_detect_err_log_seq_cb(LogSeq* seq, uint32_t, uint32_t) { log_serv_post_log_seq(seq); }

LogSeqEntry entry(uint8_t id, int value) {
  LogSeqEntry e{};
  e.id = id;
  e.type = LOG_SEQ_INT;
  e.value.int_value = value;
  return e;
}

// Does nothing when no sequence exists, so a failed log init disables logging without stopping the
// other operations.
void step(uint8_t id, int value = 0) {
  if (s_detect.seq == nullptr) return;
  const LogSeqEntry e = entry(id, value);
  insert_log_seq(s_detect.seq, &e);
}

// Ends the sequence (its callback posts it) and starts it anew.
void end(uint8_t id, int code) {
  if (s_detect.seq == nullptr) return;
  const LogSeqEntry e = entry(id, code);
  insert_err_log_seq(s_detect.seq, &e);
  reset_log_seq(s_detect.seq);
}

// ---- Answers ----

enum class Got { kCopied, kMissing, kTooLong };

// A value longer than max leaves dst untouched. On success the terminator is copied too, so dst
// needs max + 1 bytes.
Got copy_text(const cJSON* obj, const char* name, char* dst, size_t max) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  if (!cJSON_IsString(item) || item->valuestring == nullptr) return Got::kMissing;
  const size_t len = strlen(item->valuestring);
  if (len > max) return Got::kTooLong;
  memcpy(dst, item->valuestring, len + 1);
  return Got::kCopied;
}

struct Member {
  const char* name;
  char (cloud_storage_cfg_t::*field)[CLOUD_CFG_TEXT];
};
// Maps the JSON member names to configuration fields through pointers to members. Each one is
// optional and limited to kTextMax characters.
constexpr Member kMembers[] = {
    {"ak", &cloud_storage_cfg_t::ak},         {"sk", &cloud_storage_cfg_t::sk},
    {"expiration", &cloud_storage_cfg_t::expiration}, {"bucket", &cloud_storage_cfg_t::bucket},
    {"endpoint", &cloud_storage_cfg_t::endpoint}, {"region", &cloud_storage_cfg_t::region},
    {"provider", &cloud_storage_cfg_t::provider}, {"mode", &cloud_storage_cfg_t::mode},
};

char* field_of(cloud_storage_cfg_t* c, const Member& m) { return c->*m.field; }

// The host of an https URL: 1..255 characters up to the next '/'.
bool url_host(const char* url, std::string* host) {
  if (strncmp(url, kScheme, kSchemeLen) != 0) return false;
  const char* start = url + kSchemeLen;
  const size_t len = strcspn(start, "/");
  if (len == 0 || len > AI_FACE_HOST_MAX) return false;
  host->assign(start, len);
  return true;
}

// A URL for the log: its query (signed downloads) left out.
std::string shown(const char* url) {
  char buf[160];
  return http_url_for_log(url, buf, sizeof buf);
}

// ---- Configuration ----

int __ai_face_storage_config_get(cloud_storage_cfg_t* config) {
  if (config == nullptr) {
    PR_ERR("config null");
    return UNI_INVALID_PARM;
  }
  step(61, -1);
  cJSON* raw = nullptr;
  int ret = httpc_ipc_ai_face_storage_config_get(&raw);
  Json result(raw);
  // A successful call that returns no JSON is turned into kErrMember.
  if (ret != UNI_OK || !result) {
    if (ret != UNI_OK) {
      PR_ERR("get config fail, ret:%d", ret);
    } else {
      PR_ERR("get config fail, result is null");
      ret = kErrMember;
    }
    end(66, ret);
    return ret;
  }
  step(62);
  ret = ai_face_parse_storage_config(config, result.get());
  if (ret != UNI_OK) {
    end(66, ret);
    return ret;
  }
  PR_TRACE("\nbucket %s\nendpoint %s\nexpiration %s\nprovider %s\nmode %s\nai_detect_path %s\n", config->bucket,
           config->endpoint, config->expiration, config->provider, config->mode, config->face_path);
  return UNI_OK;
}

// The report's object names of time t and its directory (the face path without
// its first character); false while the path is not known. A further report
// within the same second gets a counted name, so that it cannot replace the
// pictures of the one before.
struct Names {
  char face[48];
  char scene[48];
  std::string dir;
};

bool names_of(uint32_t t, Names* n) {
  if (s_detect.config.face_path[0] == '\0') return false;
  // For example, the first report at second 100 gets face_100.jpg, the next one in that second
  // gets face_100_1.jpg, and second 101 starts again without a count.
  s_detect.repeats = t == s_detect.last_t ? s_detect.repeats + 1 : 0;
  s_detect.last_t = t;
  if (s_detect.repeats == 0) {
    snprintf(n->face, sizeof n->face, "face_%u.jpg", t);
    snprintf(n->scene, sizeof n->scene, "scene_%u.jpg", t);
  } else {
    snprintf(n->face, sizeof n->face, "face_%u_%u.jpg", t, s_detect.repeats);
    snprintf(n->scene, sizeof n->scene, "scene_%u_%u.jpg", t, s_detect.repeats);
  }
  // For example, a face path "/ai/face" gives the directory "ai/face" and the object
  // "ai/face/face_100.jpg".
  n->dir = s_detect.config.face_path + 1;
  return true;
}

std::string object_of(const Names& n, const char* name) { return n.dir + "/" + name; }

// Path update before a report: -5 when it fails or the face path is unknown.
int prepare_report(uint32_t t, Names* names) {
  // The configuration is fetched again and the CA requested again for every report, not only once.
  if (zubo_ipc_ai_face_update_path() != UNI_OK || !names_of(t, names)) {
    PR_ERR("update_path_flag have not finish");
    return kErrUpload;
  }
  return UNI_OK;
}

int encrypt_and_put(const uint8_t* pic, uint32_t size, const char* name, uint8_t encrypted_id, uint8_t put_id) {
  uint8_t* cipher = nullptr;
  uint32_t cipher_len = 0;
  // The step ids come in pairs, one after encryption and one after the put, so the log shows which
  // stage failed.
  if (const int ret = cloud_encrypt_pic_with_random_iv(pic, size, &cipher, &cipher_len, nullptr); ret != UNI_OK) {
    PR_ERR("encrypt picture %s failed %d", name, ret);
    return ret;
  }
  std::unique_ptr<uint8_t, FreeDelete> owned(cipher);
  step(encrypted_id);
  if (cloud_put_data_to_file(&s_detect.config, "https", CLOUD_PATH_FACE, name, "image/jpeg", cipher, cipher_len) !=
      UNI_OK) {
    PR_ERR("fail to upload file %s", name);
    return kErrUpload;
  }
  step(put_id);
  return UNI_OK;
}

// Sends a report body; for the new face its result becomes *face_id.
int send_report(AiFaceKind kind, cJSON* body, int* face_id) {
  // The answer is owned by result and freed on return. It is parsed as an id only when the request
  // succeeded and a face_id pointer was given.
  JsonText text(cJSON_PrintUnformatted(body));
  if (!text) return UNI_MALLOC_FAILED;
  cJSON* raw = nullptr;
  int ret = httpc_ipc_ai_face_request(kind, text.get(), &raw);
  Json result(raw);
  if (ret == UNI_OK && face_id != nullptr) ret = ai_face_parse_new_id(result.get(), face_id);
  return ret;
}

bool add_names(cJSON* body, const Names& n) {
  return cJSON_AddStringToObject(body, "face", object_of(n, n.face).c_str()) != nullptr &&
         cJSON_AddStringToObject(body, "scene", object_of(n, n.scene).c_str()) != nullptr;
}

bool valid_detect(const ai_face_detect_t* d) {
  return d != nullptr && d->face_pic != nullptr && d->scene_pic != nullptr;
}

}  // namespace

// ---- Parsers ----

int ai_face_parse_storage_config(cloud_storage_cfg_t* config, const cJSON* result) {
  if (config == nullptr) return UNI_INVALID_PARM;
  // Works on a copy and writes *config only at the end, so any failure leaves the configuration
  // unchanged. A missing optional member keeps its previous value from the copy.
  auto next = std::make_unique<cloud_storage_cfg_t>(*config);
  switch (copy_text(result, "token", next->token, kTokenMax)) {
    case Got::kMissing:
      PR_ERR("fail to get value for key token");
      return kErrMember;
    case Got::kTooLong:
      PR_ERR("invalid key value for key token");
      return kErrMember;
    case Got::kCopied:
      break;
  }
  step(63);
  for (const Member& m : kMembers) {
    const Got got = copy_text(result, m.name, field_of(next.get(), m), kTextMax);
    if (got == Got::kMissing) PR_DEBUG("fail to get value for key %s", m.name);
    if (got == Got::kTooLong) {
      PR_ERR("invalid key value for key %s", m.name);
      return kErrMember;
    }
  }
  step(64);
  // pathConfig itself is optional, but when it is present its "face" member is required.
  if (const cJSON* paths = cJSON_GetObjectItemCaseSensitive(result, "pathConfig"); paths != nullptr) {
    switch (copy_text(paths, "face", next->face_path, kTextMax)) {
      case Got::kMissing:
        PR_ERR("fail to get value for key path");
        return kErrMember;
      case Got::kTooLong:
        PR_ERR("invalid key value for key path");
        return kErrMember;
      case Got::kCopied:
        break;
    }
  }
  step(65);
  *config = *next;
  return UNI_OK;
}

int ai_face_parse_acquaintance(const cJSON* item, face_download_para* para) {
  if (para == nullptr) return UNI_INVALID_PARM;
  // out starts zeroed and para is written only on success, so encrypt stays 0 when no key is
  // given.
  face_download_para out{};
  const cJSON* path = cJSON_GetObjectItemCaseSensitive(item, "path");
  std::string host;
  if (!cJSON_IsString(path) || path->valuestring == nullptr) {
    PR_ERR("cur path error");
    return UNI_COM_ERROR;
  }
  const size_t len = strlen(path->valuestring);
  if (len > AI_FACE_URL_MAX || !url_host(path->valuestring, &host)) {
    PR_ERR("path of %zu characters is not an https URL with a host", len);
    return UNI_COM_ERROR;
  }
  memcpy(out.url, path->valuestring, len + 1);
  PR_DEBUG("path: %s len:%zu", shown(out.url).c_str(), len);
  const cJSON* id = cJSON_GetObjectItemCaseSensitive(item, "id");
  if (!cJSON_IsNumber(id)) {
    PR_ERR("cur id error");
    return UNI_COM_ERROR;
  }
  out.face_id = id->valueint;
  PR_DEBUG("id: %d", out.face_id);
  const cJSON* enc = cJSON_GetObjectItemCaseSensitive(item, "encryption");
  if (enc == nullptr) {
    PR_ERR("cur encryption error\n");
    return UNI_COM_ERROR;
  }
  if (const cJSON* key = cJSON_GetObjectItemCaseSensitive(enc, "key"); key != nullptr) {
    // A present key must be a string of exactly AI_FACE_PIC_KEY_LEN characters. Anything else
    // rejects the whole entry.
    if (!cJSON_IsString(key) || key->valuestring == nullptr || strlen(key->valuestring) != AI_FACE_PIC_KEY_LEN) {
      PR_ERR("picture key of face %d is not %d characters", out.face_id, AI_FACE_PIC_KEY_LEN);
      return UNI_COM_ERROR;
    }
    memcpy(out.key, key->valuestring, AI_FACE_PIC_KEY_LEN);
    out.encrypt = 1;
  }
  PR_DEBUG("face_download_para.encrypt %d", out.encrypt);
  *para = out;
  return UNI_OK;
}

int ai_face_parse_new_id(const cJSON* result, int* face_id) {
  if (result == nullptr || face_id == nullptr) return kErrMember;
  // Prints the whole answer and reads it as a decimal integer. For example, a bare number 42
  // prints as "42" and gives 42. A string answer starts with a quote and is rejected, and "4.5"
  // stops at '.' and is rejected.
  JsonText text(cJSON_PrintUnformatted(result));
  if (!text) return kErrMember;
  const char* s = text.get();
  // The text must begin with a digit, or with '-' and a digit. This turns away the leading spaces
  // and '+' that strtol would otherwise accept.
  if (*s == '-' ? (s[1] < '0' || s[1] > '9') : (*s < '0' || *s > '9')) return kErrMember;
  char* stop = nullptr;
  errno = 0;
  const long v = strtol(s, &stop, 10);
  // Checked against the int32 range because long can be wider than int.
  if (errno != 0 || *stop != '\0' || v < INT32_MIN || v > INT32_MAX) return kErrMember;
  *face_id = static_cast<int>(v);
  return UNI_OK;
}

// ---- Interface ----

int zubo_ipc_ai_face_detect_log_init() {
  // Calling it again once a sequence exists does nothing.
  if (s_detect.seq != nullptr) return UNI_OK;
  const int ret = create_log_seq("ai_face", log_ai_face_detect_err_log_seq_cb, &s_detect.seq);
  if (ret != UNI_OK) {
    PR_ERR("create log seq <http> fail..%d", ret);
    s_detect.seq = nullptr;
  }
  return ret;
}

int zubo_ipc_ai_face_detect_storage_init(IpcLocalAiDataSyncCb face_cfg_cb, AiFacePicCb pic_cb) {
  if (const int ret = zubo_ipc_ai_face_detect_log_init(); ret != UNI_OK) return ret;
  // Records an entry with code 0 when the module starts.
  end(1, 0);
  zubo_ipc_set_local_ai_data_sync_cb(face_cfg_cb);
  s_detect.pic_cb = pic_cb;
  s_detect.ready = true;
  return UNI_OK;
}

int zubo_ipc_ai_face_update_path() {
  int ret = __ai_face_storage_config_get(&s_detect.config);
  if (ret != UNI_OK) {
    PR_ERR("fail to get ai detect config ret %d", ret);
    end(53, ret);
    return ret;
  }
  step(51);
  // The CA is requested for the bucket's own host, for example bucket "b" and endpoint "e.com"
  // give "b.e.com".
  const std::string host = std::string(s_detect.config.bucket) + "." + s_detect.config.endpoint;
  ret = cloud_require_new_ca(host.c_str(), AI_FACE_CA_CLASS);
  if (ret != UNI_OK) {
    PR_ERR("update ai detect config fail");
    end(53, ret);
    return ret;
  }
  step(52);
  return UNI_OK;
}

// The face picture goes first. The scene picture is tried only when the face picture succeeded,
// and any failure, including bad parameters, records entry 75.
int zubo_ipc_ai_face_upload_pic(const ai_face_detect_t* detect, const char* face_name, const char* scene_name) {
  int ret = UNI_INVALID_PARM;
  if (valid_detect(detect) && face_name != nullptr && scene_name != nullptr) {
    ret = encrypt_and_put(detect->face_pic, detect->face_size, face_name, 71, 72);
    if (ret == UNI_OK) ret = encrypt_and_put(detect->scene_pic, detect->scene_size, scene_name, 73, 74);
  }
  if (ret != UNI_OK) end(75, ret);
  return ret;
}

int zubo_ipc_ai_face_signed_report(const ai_face_detect_t* detect) {
  if (!s_detect.ready) return kErrNotInit;
  if (!valid_detect(detect)) return UNI_INVALID_PARM;
  Names names;
  int ret = prepare_report(uni_time_get_posix(), &names);
  if (ret != UNI_OK) return ret;
  step(21);
  ret = zubo_ipc_ai_face_upload_pic(detect, names.face, names.scene);
  if (ret != UNI_OK) {
    PR_ERR(" signed face picture upload failed ret:%d\n", ret);
    end(24, ret);
    return ret;
  }
  step(22);
  Json body(cJSON_CreateObject());
  // The adds short-circuit, so any add that fails makes the whole report count as a memory failure
  // and nothing is sent.
  const bool built = body && cJSON_AddNumberToObject(body.get(), "v", 0) != nullptr && add_names(body.get(), names) &&
                     cJSON_AddNumberToObject(body.get(), "sampleVersion", 0) != nullptr &&
                     cJSON_AddNumberToObject(body.get(), "faceId", detect->face_id) != nullptr;
  ret = built ? send_report(kSignedKind, body.get(), nullptr) : UNI_MALLOC_FAILED;
  if (ret != UNI_OK) {
    PR_ERR("signed face message upload failed ret:%d\n", ret);
    end(24, ret);
    return ret;
  }
  step(23);
  PR_TRACE("face_signed_report end");
  return UNI_OK;
}

int zubo_ipc_ai_face_new_report(const ai_face_detect_t* detect, int* face_id) {
  if (!s_detect.ready) return kErrNotInit;
  if (face_id == nullptr) {
    PR_ERR("face_id param is null");
    return UNI_COM_ERROR;
  }
  if (!valid_detect(detect)) return UNI_INVALID_PARM;
  Names names;
  int ret = prepare_report(uni_time_get_posix(), &names);
  if (ret != UNI_OK) return ret;
  step(11);
  Json body(cJSON_CreateObject());
  // The body is built before the upload, so a failed build uploads no pictures. scores is sent as
  // a decimal string.
  const bool built = body && cJSON_AddNumberToObject(body.get(), "angle", 0) != nullptr &&
                     cJSON_AddNumberToObject(body.get(), "v", 0) != nullptr && add_names(body.get(), names) &&
                     cJSON_AddStringToObject(body.get(), "scores", std::to_string(detect->scores).c_str()) != nullptr &&
                     cJSON_AddStringToObject(body.get(), "feature", "10") != nullptr &&
                     cJSON_AddNumberToObject(body.get(), "sampleVersion", 0) != nullptr;
  if (!built) {
    end(15, UNI_MALLOC_FAILED);
    return UNI_MALLOC_FAILED;
  }
  ret = zubo_ipc_ai_face_upload_pic(detect, names.face, names.scene);
  if (ret != UNI_OK) {
    PR_ERR("new face picture upload failed  ret:%d\n", ret);
    end(15, ret);
    return ret;
  }
  step(12);
  int id = 0;
  ret = send_report(kNewKind, body.get(), &id);
  if (ret != UNI_OK) {
    PR_ERR("new face message upload failed ret:%d\n", ret);
    end(15, ret);
    return ret;
  }
  step(13);
  *face_id = id;
  PR_DEBUG("zubo_ipc_ai_face_new_report id:%d\n", id);
  step(14, id);
  PR_TRACE("face_new_report end");
  return UNI_OK;
}

int zubo_ipc_ai_face_download_pic(face_download_para para) {
  // Both blocks are released on every return path.
  std::unique_ptr<uint8_t, PoolDelete> buf(static_cast<uint8_t*>(Malloc(AI_FACE_PIC_MAX)));
  std::unique_ptr<ai_face_pic_t, PoolDelete> record(static_cast<ai_face_pic_t*>(Malloc(sizeof(ai_face_pic_t))));
  if (!buf || !record) {
    PR_ERR("Malloc failed!");
    return UNI_COM_ERROR;
  }
  step(41);
  // para is a copy, so forcing terminators here bounds the URL and the key without changing the
  // caller's data.
  para.url[AI_FACE_URL_MAX] = '\0';
  para.key[AI_FACE_PIC_KEY_LEN] = '\0';
  std::string host;
  int ret = url_host(para.url, &host) ? cloud_require_new_ca(host.c_str(), AI_FACE_CA_CLASS) : UNI_INVALID_PARM;
  if (ret != UNI_OK) {
    PR_ERR("downlaod file fails %d %s", ret, shown(para.url).c_str());
    end(44, ret);
    return ret;
  }
  step(42);
  HttpPicBuf pic{buf.get(), AI_FACE_PIC_MAX, 0};
  ret = http_get_pic(para.url, &pic);
  if (ret != UNI_OK) {
    PR_ERR("download file fails %d %s", ret, shown(para.url).c_str());
    end(44, ret);
    return ret;
  }
  record->face_id = para.face_id;
  // With encrypt == 1 the download is decrypted into record->pic. Otherwise the raw bytes are
  // copied, and record->len holds the resulting length in both cases.
  if (para.encrypt == 1) {
    uint32_t len = 0;
    ret = cloud_decrypt_pic_with_random_iv(buf.get(), pic.len, record->pic, &len, para.key);
    record->len = len;
  } else {
    memcpy(record->pic, buf.get(), pic.len);
    record->len = pic.len;
  }
  if (ret != UNI_OK) {
    PR_ERR("picture of face %d does not decrypt: %d", para.face_id, ret);
    end(44, ret);
    return ret;
  }
  // record is freed when this function returns, so the callback must copy anything it keeps.
  if (s_detect.pic_cb != nullptr) s_detect.pic_cb(record.get());
  step(43, ret);
  return UNI_OK;
}

int zubo_ipc_ai_face_update_cloud_face() {
  if (!s_detect.ready) return kErrNotInit;
  PR_DEBUG("zubo_ipc_ai_face_get_all_url\n");
  cJSON* raw = nullptr;
  int ret = httpc_ipc_ai_face_request(kListKind, nullptr, &raw);
  Json result(raw);
  if (ret != UNI_OK || !result) {
    if (ret != UNI_OK) {
      PR_ERR("http fail");
    } else {
      PR_ERR("zubo_ipc_ai_face_get_all_url fail\n");
      ret = UNI_COM_ERROR;
    }
    end(33, ret);
    return ret;
  }
  step(31);
  const cJSON* list = cJSON_GetObjectItemCaseSensitive(result.get(), "acquaintance");
  if (!cJSON_IsArray(list)) {
    PR_ERR("acquaintance is error\n");
    end(33, UNI_COM_ERROR);
    return UNI_COM_ERROR;
  }
  step(32);
  char dir[AI_FACE_PATH_BUF] = {};
  // When the face store is not initialised, store is false and every listed face is downloaded.
  const bool store = zubo_ipc_ai_face_get_db_path(dir) == UNI_OK;
  const int size = cJSON_GetArraySize(list);
  for (int i = 0; i < size; ++i) {
    PR_DEBUG("get child seq:%d", i);
    const cJSON* item = cJSON_GetArrayItem(list, i);
    if (item == nullptr) {
      PR_DEBUG("client_list = NULL");
      // A null item ends the loop, and the entries after it are not tried.
      break;
    }
    face_download_para para{};
    // An entry that does not parse is skipped, and the loop moves on to the next one.
    if (ai_face_parse_acquaintance(item, &para) != UNI_OK) continue;
    // The store file is named by the decimal face id. A face whose file already exists is not
    // downloaded again.
    const std::string file = std::string(dir) + "/" + std::to_string(para.face_id);
    if (store && access(file.c_str(), F_OK) == 0) {
      PR_DEBUG("(access(base,F_OK)) == 0  face_id = %d \n", para.face_id);
      continue;
    }
    PR_DEBUG("(access(base,F_OK)) != 0  face_id = %d \n", para.face_id);
    // A failed download is only logged. The loop goes on and the function still returns 0.
    if (zubo_ipc_ai_face_download_pic(para) != UNI_OK) PR_ERR("zubo_ipc_ai_face_pic_download failed!\n");
  }
  return UNI_OK;
}
