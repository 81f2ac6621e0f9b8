#pragma once
// INI-style configuration files: "[section]" lines, "name = value" lines and
// "#" comments.
#include <cstddef>

// Copy szInput into szOutput without leading (l_trim), trailing (r_trim) or
// both kinds (a_trim) of white space. szOutput must hold strlen(szInput) + 1
// bytes and must not be szInput. Return szOutput.
char* l_trim(char* szOutput, const char* szInput);
char* r_trim(char* szOutput, const char* szInput);
char* a_trim(char* szOutput, const char* szInput);

// Looks up key in [section] of the board file and copies its trimmed value into
// out (cap bytes, zero-terminated). 0 when found, -1 when the file cannot be
// opened, the key is missing or the value does not fit.
int ReadConfigKey(const char* path, const char* section, const char* key, char* out,
                  size_t cap);
