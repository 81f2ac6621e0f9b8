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

// Key of the System V IPC object of a program folder and project number:
// ftok(path, proj) on the board; IPC_PRIVATE on the host, so that processes
// running side by side never share an object.
#include <sys/types.h>
key_t plat_ipc_key(const char* path, int proj);
