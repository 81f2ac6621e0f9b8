#pragma once
// Application log lines: an ANSI colour, the function name in brackets, the
// message, then the colour reset.
#include <unistd.h>

#include <cstdio>

#define APP_LOG_ERR(fmt, ...) \
  std::printf("\33[31m[%s] " fmt "\n\33[0m", __func__ __VA_OPT__(, ) __VA_ARGS__)
#define APP_LOG_INFO(fmt, ...) \
  std::printf("\33[34m[%s] " fmt "\n\33[0m", __func__ __VA_OPT__(, ) __VA_ARGS__)
// First line of a thread: its name and the OS thread id.
#define APP_LOG_THREAD_START() \
  std::printf("\33[32m[%s] PID = %u\n\33[0m", __func__, static_cast<unsigned>(gettid()))
