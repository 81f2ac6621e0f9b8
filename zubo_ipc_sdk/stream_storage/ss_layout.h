#pragma once
// SD card layout of the stream storage, shared by the recorder, the card monitor
// and playback: the names below the recording root and the frame records of a
// slice.
//
//   <base>/DCIM/YYYY/MM/DD/SSSSSSSSSS_DDDD/{.info, NNNN.media}
//
// SSSSSSSSSS is the event's start in POSIX seconds, DDDD its duration ("0000"
// while it is recorded), NNNN a slice's first second from the event start. A
// slice is a run of records: a 24-byte little-endian header and its data.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "zubo_ipc_sdk/media_frame_header.h"

inline constexpr size_t SS_PATH_MAX = 128;     // path buffers of the storage records
inline constexpr size_t SS_EVENT_NAME_LEN = 15;  // "SSSSSSSSSS_DDDD"
inline constexpr size_t SS_EVENT_NAME_BUF = 16;
inline constexpr size_t SS_SLICE_NAME_LEN = 10;  // "NNNN.media"
inline constexpr size_t SS_RECORD_HEADER_SIZE = 24;
inline constexpr uint32_t SS_EVENT_DURATION_MAX = 9999;  // four digits
inline constexpr char SS_INFO_NAME[] = ".info";
inline constexpr int SS_INFO_VERSION = 1;
inline constexpr int SS_INFO_DEFAULT_CODEC = 2;  // H.264

static_assert(sizeof(media_frame_header_t) == SS_RECORD_HEADER_SIZE);

// ---- Names (false when the output does not fit) ----

// "<base>DCIM" when the base path ends in '/', else "<base>/DCIM".
bool ss_record_root(char* out, size_t cap, const char* base);
// "<root>/YYYY/MM/DD".
bool ss_day_path(char* out, size_t cap, const char* root, int year, int month, int day);
// "<root>/YYYY/MM".
bool ss_month_path(char* out, size_t cap, const char* root, int year, int month);
// "SSSSSSSSSS_DDDD" into a buffer of SS_EVENT_NAME_BUF; false for a duration above 9999.
bool ss_event_name(char* out, uint32_t start, uint32_t duration);
// "<dir>/NNNN.media"; false for a number above 9999.
bool ss_slice_path(char* out, size_t cap, const char* eventDir, uint32_t number);

// ---- Parsing names read from the card (outside input) ----

// A name of 1 to 10 decimal digits whose value fits 32 bits (year, month, day folders).
bool ss_parse_number(const char* name, uint32_t* value);
// Exactly ten digits, '_', four digits.
bool ss_parse_event_name(const char* name, uint32_t* start, uint32_t* duration);
// Exactly four digits and ".media".
bool ss_parse_slice_name(const char* name, uint32_t* number);

// ---- Frame records ----

void ss_record_encode(const media_frame_header_t& header, uint8_t out[SS_RECORD_HEADER_SIZE]);
media_frame_header_t ss_record_decode(const uint8_t in[SS_RECORD_HEADER_SIZE]);
// Reads one header; false on a short read (end of the slice or a torn record).
bool ss_record_read_header(FILE* file, media_frame_header_t* header);
