#pragma once
// Object-storage operations: the storage configuration fetched from the cloud,
// one signed HTTPS PUT per object (OSS, S3 or Azure Blob), the encrypted-picture
// format with its cached cloud key, and the 10-slot list of CA certificates the
// TLS wrapper adds for hosts its built-in root does not cover.
#include <cjson/cJSON.h>

#include <cstdint>

#include "zubo_middleware/tls/zubo_tls.h"

inline constexpr int CLOUD_CFG_TEXT = 128;     // a text field, NUL included
inline constexpr int CLOUD_CFG_OBJECT = 256;   // the object path, NUL included
inline constexpr int CLOUD_CFG_TOKEN = 2048;   // the token, NUL included
inline constexpr int CLOUD_CA_SLOTS = 10;
inline constexpr int CLOUD_PIC_HEAD = 64;
inline constexpr uint32_t CLOUD_PIC_MAX = 307200 - CLOUD_PIC_HEAD - 16 - 1;  // largest picture encrypted

// Path classes of cloud_put_data_to_file.
enum CloudPathClass : int {
  CLOUD_PATH_MEDIA = 0,
  CLOUD_PATH_LOG = 1,
  CLOUD_PATH_DETECT = 2,
  CLOUD_PATH_PRESET = 3,
  CLOUD_PATH_FACE = 4,
};

// One uploader's storage configuration (owned by the caller); every text is
// NUL-terminated.
struct cloud_storage_cfg_t {
  char provider[CLOUD_CFG_TEXT];  // "s3", "oss" or "azure"
  char ak[CLOUD_CFG_TEXT];        // Azure: the account part of the host name
  char sk[CLOUD_CFG_TEXT];
  char expiration[CLOUD_CFG_TEXT];
  char bucket[CLOUD_CFG_TEXT];
  char endpoint[CLOUD_CFG_TEXT];
  char region[CLOUD_CFG_TEXT];
  char media_path[CLOUD_CFG_TEXT];
  char content_type[CLOUD_CFG_TEXT];  // of the current upload
  char log_path[CLOUD_CFG_TEXT];
  char detect_path[CLOUD_CFG_TEXT];
  char preset_path[CLOUD_CFG_TEXT];
  char face_path[CLOUD_CFG_TEXT];
  char object_path[CLOUD_CFG_OBJECT];  // path "/" file name of the current upload
  char token[CLOUD_CFG_TOKEN];         // Azure: the SAS query appended to the URL
  char mode[CLOUD_CFG_TEXT];
  int32_t msg_type;
  int32_t append_pos;
  int32_t video_longest_time;  // seconds
  int32_t mtu;
};

// Fetches the storage configuration (type 1 media, else motion) into config.
// 0; the post's code; -2002 for the storage order errors; -803 for a missing,
// too long or unsafe value.
int cloud_get_storage_config(cloud_storage_cfg_t* config, int type);
// The same for detection uploads (type 0).
int cloud_get_detect_storage_config(cloud_storage_cfg_t* config);
// Stores "storage"/"mtu" of the restriction configuration (-803 when missing or
// not positive).
int cloud_get_storage_restriction_config(cloud_storage_cfg_t* config);

// The parsers behind the two fetches, on a reply's "result".
int cloud_parse_storage_config(cloud_storage_cfg_t* config, const cJSON* result, int type);
int cloud_parse_detect_storage_config(cloud_storage_cfg_t* config, const cJSON* result);

// Uploads data as the object path/file_name of the path class with one signed
// PUT. 0; -2 bad arguments; -1 no URL builder; -5 transport failure or a status
// other than 200/201.
int cloud_put_data_to_file(cloud_storage_cfg_t* config, const char* scheme, int path_class, const char* file_name,
                           const char* content_type, const uint8_t* data, uint32_t size);

// Encrypts a picture of 1..CLOUD_PIC_MAX bytes with a fresh IV into a new buffer
// of length + 80 bytes (free with free()); *out_len = 64 + ciphertext length.
// key null: the cloud's picture key, fetched once. 0, -2, -3 or -803.
int cloud_encrypt_pic_with_random_iv(const uint8_t* data, uint32_t length, uint8_t** out, uint32_t* out_len,
                                     const char* key);
// Decrypts such a picture into out (at least length - 64 bytes); *out_len is the
// plaintext length. 0, -2 for a bad picture or key, -3 without out, -803.
int cloud_decrypt_pic_with_random_iv(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* out_len,
                                     const char* key);

// Makes sure the CA list holds a certificate for host (no port); ca_type tags
// duplicates. 0; -2; -1 when all slots are used; -803 when the fetch fails; -3.
int cloud_require_new_ca(const char* host, uint32_t ca_type);
// cloud_replace_ca and cloud_add_ca_to_tls are declared with the TLS wrapper.
