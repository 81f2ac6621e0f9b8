#pragma once
// Application log lines: an ANSI colour, the function name in brackets, the
// message, then the colour reset.
#include <cstdio>

#define APP_LOG_ERR(fmt, ...) \
  std::printf("\33[31m[%s] " fmt "\n\33[0m", __func__ __VA_OPT__(, ) __VA_ARGS__)
#define APP_LOG_INFO(fmt, ...) \
  std::printf("\33[34m[%s] " fmt "\n\33[0m", __func__ __VA_OPT__(, ) __VA_ARGS__)
