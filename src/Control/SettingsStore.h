#pragma once
// User settings: one file per key in the settings folder, holding the value as
// text and a newline.
#include <cstddef>

// Store an integer as decimal text, or a text unchanged, followed by "\n".
// The folder is created when missing. 0, or -1 when the file cannot be written.
int IPC_APP_cfg_set_int(const char* key, int value);
int IPC_APP_cfg_set_str(const char* key, const char* text);

// Stores the bytes as the key's whole file content.
int CfgWriteRaw(const char* key, const void* data, size_t len);

// The first line of the key's file as a decimal number; 0 when missing.
int IPC_APP_cfg_get_int(const char* key);

// As IPC_APP_cfg_get_int, with the value to use when the file is missing.
int CfgGetIntOr(const char* key, int fallback);

// Clears buffer and reads the first line of the key's file into it (at most
// length - 1 characters, newline included). Empty when the file is missing.
void IPC_APP_cfg_get_str(const char* key, char* buffer, size_t length);

// Reads up to cap bytes of the key's file. Count, or -1 when missing.
long CfgReadRaw(const char* key, void* out, size_t cap);
