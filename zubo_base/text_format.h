#pragma once
// printf-style formatting into a std::string of exactly the needed length.
#include <cstdarg>
#include <string>

std::string text_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string text_vprintf(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
