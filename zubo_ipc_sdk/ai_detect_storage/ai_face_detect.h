#pragma once
// Face detection reports: a recognised ("signed") or new face is reported with
// its face and scene JPEGs, encrypted and uploaded to object storage first; the
// cloud's acquaintance faces not yet in the face store are downloaded and handed
// to the application's picture callback. Every call runs on its caller's thread;
// reports run one at a time. Steps are traced in the log sequence "ai_face".
#include <cjson/cJSON.h>

#include <cstdint>

#include "zubo_iot_sdk/cloud_oss.h"
#include "zubo_ipc_sdk/zubo_ipc_mqtt.h"

inline constexpr int AI_FACE_URL_MAX = 1024;      // characters of a picture URL
inline constexpr int AI_FACE_HOST_MAX = 255;      // characters of its host
inline constexpr int AI_FACE_PIC_MAX = 131072;    // bytes of a downloaded picture
inline constexpr int AI_FACE_PIC_KEY_LEN = 16;
inline constexpr uint32_t AI_FACE_CA_CLASS = 8;

// One detection as the application hands it to a report.
struct ai_face_detect_t {
  int32_t reserved;
  int32_t scores;
  int32_t face_id;  // the cloud's id of a recognised face
  const uint8_t* face_pic;
  uint32_t face_size;
  const uint8_t* scene_pic;
  uint32_t scene_size;
};

// One face of the cloud's acquaintance list.
struct face_download_para {
  int32_t face_id;
  char url[AI_FACE_URL_MAX + 1];
  char key[AI_FACE_PIC_KEY_LEN + 1];  // the picture key when encrypted
  int32_t encrypt;                    // 1 when the picture is encrypted
};

// The picture record handed to the application.
struct ai_face_pic_t {
  int32_t face_id;
  uint8_t pic[AI_FACE_PIC_MAX];
  uint32_t len;
};
using AiFacePicCb = void (*)(ai_face_pic_t* pic);

// Creates the log sequence, registers face_cfg_cb as the target of the cloud's
// face-list messages (MQTT protocol 304) and keeps pic_cb. 0 or the sequence's
// creation error.
int zubo_ipc_ai_face_detect_storage_init(IpcLocalAiDataSyncCb face_cfg_cb, AiFacePicCb pic_cb);
// 0 when "ai_face" exists or was created, else the creation error.
int zubo_ipc_ai_face_detect_log_init();
// Reads the face storage configuration and makes sure the TLS layer has the
// bucket host's CA. 0 or the error.
int zubo_ipc_ai_face_update_path();
// Encrypts and uploads the detection's face and scene pictures under the face
// path. 0; -5 a failed upload; the encryption's error; -2 bad arguments.
int zubo_ipc_ai_face_upload_pic(const ai_face_detect_t* detect, const char* face_name, const char* scene_name);
// Downloads one acquaintance's picture (decrypted when encrypted) and hands it
// to the picture callback. 0; -1 no buffer; -2 a URL that is not https with a
// host; the CA, download or decryption error (the callback is not called).
int zubo_ipc_ai_face_download_pic(face_download_para para);
// 0; -2013 before the detection storage init; -5 the storage path is not
// ready; the upload or report error.
int zubo_ipc_ai_face_signed_report(const ai_face_detect_t* detect);
// As the signed report; *face_id receives the cloud's id of the new face. -1
// without face_id; -803 an answer that is not a decimal id.
int zubo_ipc_ai_face_new_report(const ai_face_detect_t* detect, int* face_id);
// Walks the cloud's acquaintance list. 0; -2013; -1 no list; the API error.
int zubo_ipc_ai_face_update_cloud_face();

// The answer parsers behind the calls above.
// The face storage configuration answer into config: "token" required; "ak",
// "sk", "expiration", "bucket", "endpoint", "region", "provider", "mode" kept
// when present; "pathConfig" (optional) with its required "face". 0 or -803.
int ai_face_parse_storage_config(cloud_storage_cfg_t* config, const cJSON* result);
// One element of the acquaintance list. 0, or -1 for an element to skip.
int ai_face_parse_acquaintance(const cJSON* item, face_download_para* para);
// The new-face report's result: the whole printed text as a decimal int. 0 or -803.
int ai_face_parse_new_id(const cJSON* result, int* face_id);
