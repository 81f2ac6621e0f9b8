#pragma once
// The face store: one feature vector per known face, each in its own file named
// by the face id, AES-128-ECB (PKCS#7) under the first 16 characters of the
// device's local key, no header.
#include <cstdint>

inline constexpr int AI_FACE_PATH_MAX = 120;   // characters of the store directory
inline constexpr int AI_FACE_PATH_BUF = 128;   // zubo_ipc_ai_face_get_db_path's buffer
inline constexpr int AI_FACE_ID_MAX = 15;      // characters of a face id: [A-Za-z0-9_-]
inline constexpr int OPRT_LOCAL_AI_FACE_NOT_INIT = -2013;
inline constexpr int OPRT_AI_FACE_FEATURE_LEN_ERR = -2014;

// Creates the directory (0755) when missing and reads the store key from the
// stored activation record. 0; -1 bad path, feature length or a local key shorter
// than 16 characters; -7 the directory cannot be made; the record read's error.
int zubo_ipc_ai_face_db_init(const char* path, int feature_len);
// Stores feature (feature length bytes) under face_id, replacing a stored one
// only once the new file is whole. 0; -2013 before init; -1 bad id or no feature;
// the encryption's error; -7 the file cannot be written (the old one stays).
int zubo_ipc_ai_face_db_add(const char* face_id, const uint8_t* feature);
// 0 also when there is no such face; -2013; -1 bad id; -7 the file stays.
int zubo_ipc_ai_face_db_delete(const char* face_id);
// Reads the feature of face_id into feature (feature length bytes). 0; -2013;
// -1 bad id or no buffer; -7 no such file; -2014 a file that is not one feature;
// the decryption's error. feature is written only on success.
int zubo_ipc_ai_face_db_read(const char* face_id, uint8_t* feature);
// The store directory into path (AI_FACE_PATH_BUF bytes). 0; -2013; -1.
int zubo_ipc_ai_face_get_db_path(char* path);
