#pragma once
// Small files under the board root: whole-file writes that survive power loss
// and bounded reads.
#include <cstddef>
#include <string>
#include <sys/types.h>

// Writes the bytes to a temporary name beside the board path, syncs and renames
// it over the path; the file gets the mode (0600 for credentials). 0 on
// success, -1 on any failure (the old file stays).
int WriteFileAtomic(const char* path, const void* data, size_t len, mode_t mode = 0644);

// Reads up to cap bytes of the board file into out. Returns the count, or -1
// when the file cannot be opened.
ssize_t ReadFileBytes(const char* path, void* out, size_t cap);

// Reads one line of an open file without its newline into *line, cut to
// max characters (the rest of a longer line is skipped). false at end of file.
bool ReadLineCut(FILE* file, std::string* line, size_t max);
