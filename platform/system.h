#pragma once
// Calls that change the whole system: on the host, reboot is recorded and ends
// the process with PLAT_REBOOT_EXIT_STATUS, the calendar clock is an offset kept
// inside the process, mounts are a simulated table.
#include <sys/statfs.h>
#include <sys/time.h>
#include <ctime>

inline constexpr int PLAT_REBOOT_EXIT_STATUS = 77;

[[noreturn]] void plat_reboot();
int plat_settimeofday(const struct timeval* tv);
int plat_gettimeofday(struct timeval* tv);
time_t plat_time(time_t* out);
int plat_mount(const char* source, const char* target, const char* fstype,
               unsigned long flags, const void* data);
int plat_umount(const char* target);
int plat_statfs(const char* path, struct statfs* out);
void plat_sync();
