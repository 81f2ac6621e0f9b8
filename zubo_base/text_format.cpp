/*
 * Formats printf-style arguments into a std::string of exact length: a first vsnprintf call
 * measures the text, a second one writes it.
 */
#include "zubo_base/text_format.h"

#include <cstdio>

std::string text_vprintf(const char* fmt, va_list ap) {
  va_list copy;
  // The measuring call consumes its argument list, so it gets a copy and the writing call still
  // has ap.
  va_copy(copy, ap);
  const int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

std::string text_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = text_vprintf(fmt, ap);
  va_end(ap);
  return out;
}
