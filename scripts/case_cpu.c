/* Preloaded into test programs by scripts/ci-time --cpu: at exit, a GoogleTest
 * case process appends "<program> <case> <wall s> <cpu s>" to $ZUBO_CASE_CPU_LOG,
 * its CPU time being its own and that of the children it waited for. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

static struct timespec started;

__attribute__((constructor)) static void case_cpu_start(void) {
  clock_gettime(CLOCK_MONOTONIC, &started);
}

static double seconds(struct timeval tv) { return (double)tv.tv_sec + tv.tv_usec / 1e6; }

static double cpu_of(int who) {
  struct rusage ru;
  if (getrusage(who, &ru) != 0) return 0;
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

__attribute__((destructor)) static void case_cpu_stop(void) {
  const char* log = getenv("ZUBO_CASE_CPU_LOG");
  if (!log) return;
  char args[8192];
  int fd = open("/proc/self/cmdline", O_RDONLY);
  if (fd < 0) return;
  ssize_t n = read(fd, args, sizeof args - 1);
  close(fd);
  if (n <= 0) return;
  args[n] = 0;
  const char* filter = NULL;
  for (const char* a = args; a < args + n; a += strlen(a) + 1)
    if (strncmp(a, "--gtest_filter=", 15) == 0) filter = a + 15;
  if (!filter) return; /* a peer the case started, or not a test case */
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  double wall = (double)(now.tv_sec - started.tv_sec) + (now.tv_nsec - started.tv_nsec) / 1e9;
  char line[1024];
  int len = snprintf(line, sizeof line, "%s %s %.3f %.3f\n", args, filter, wall,
                     cpu_of(RUSAGE_SELF) + cpu_of(RUSAGE_CHILDREN));
  if (len <= 0 || len >= (int)sizeof line) return;
  fd = open(log, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return;
  if (write(fd, line, (size_t)len) != len) { /* nothing to do at exit */ }
  close(fd);
}
