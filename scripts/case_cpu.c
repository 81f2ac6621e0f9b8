/* Preloaded into every process of a suite by scripts/ci-time --cpu. A process that
 * ctest started (a test entry) moves into a control group of its own under
 * $ZUBO_CASE_CGROUPS, so the CPU time of everything it starts counts there, the
 * peers and servers that leave its process tree included, and appends
 * "<group> <working directory> <ZUBO_BUILD> <command line>" to $ZUBO_CASE_CPU_LOG.
 * scripts/ci-time reads the groups' CPU time after the suite. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int started_by_ctest(void) {
  char path[64], comm[32] = {0};
  snprintf(path, sizeof path, "/proc/%d/comm", (int)getppid());
  int fd = open(path, O_RDONLY);
  if (fd < 0) return 0;
  ssize_t n = read(fd, comm, sizeof comm - 1);
  close(fd);
  return n >= 5 && strncmp(comm, "ctest", 5) == 0;
}

static int write_text(const char* path, const char* text, int flags) {
  int fd = open(path, O_WRONLY | flags, 0644);
  if (fd < 0) return 0;
  size_t len = strlen(text);
  int ok = write(fd, text, len) == (ssize_t)len;
  close(fd);
  return ok;
}

__attribute__((constructor)) static void case_cpu_join(void) {
  const char* groups = getenv("ZUBO_CASE_CGROUPS");
  const char* log = getenv("ZUBO_CASE_CPU_LOG");
  if (!groups || !log || !started_by_ctest()) return;
  char group[PATH_MAX], path[PATH_MAX + 32], pid[16];
  snprintf(group, sizeof group, "%s/%d", groups, (int)getpid());
  snprintf(path, sizeof path, "%s/cgroup.procs", group);
  snprintf(pid, sizeof pid, "%d\n", (int)getpid());
  if (mkdir(group, 0755) != 0 || !write_text(path, pid, 0)) return;
  char args[8192];
  int fd = open("/proc/self/cmdline", O_RDONLY);
  ssize_t n = fd >= 0 ? read(fd, args, sizeof args - 1) : -1;
  if (fd >= 0) close(fd);
  if (n <= 0) return;
  for (ssize_t i = 0; i < n - 1; i++)
    if (args[i] == 0) args[i] = ' ';
  args[n] = 0;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) strcpy(cwd, "?");
  const char* build = getenv("ZUBO_BUILD");
  char line[sizeof args + 2 * PATH_MAX + 64];
  snprintf(line, sizeof line, "%s %s %s %s\n", group, cwd, build && *build ? build : "-", args);
  write_text(log, line, O_APPEND | O_CREAT);
}
