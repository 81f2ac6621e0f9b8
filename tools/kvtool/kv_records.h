#pragma once
// The device records and the raw contents of an open store as JSON text.
#include <string>

// Every device record, read as the device core reads it; a refused record shows
// its code. Keys, passwords, the token and the auth key are masked unless secrets.
std::string kv_records_json(bool secrets);
// Every live key of the store in DIR with its value: JSON values as they are,
// other values as their length and Base64.
std::string kv_dump_json(const std::string& dir);
