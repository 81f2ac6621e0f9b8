#pragma once
// SDK base pre-init: platform hook, log manager, host-name cache, memory pool,
// JSON allocator and time service, in that order.

inline constexpr unsigned ADAPTER_LOG_LEVEL = 4;
inline constexpr int ADAPTER_LOG_LINE_SIZE = 1024;

// 0, or the code of the first step that failed.
int adapter_platform_init();
