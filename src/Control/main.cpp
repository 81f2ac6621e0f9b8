// The door station's program: start-up, then the entry thread waits for SIGINT or
// SIGTERM, removes the program's System V order queue and ends.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "src/Control/AppMain.h"
#include "src/Control/DoorBus.h"

namespace {

int gStopPipe[2] = {-1, -1};

// Async-signal-safe: only hands the signal to the entry thread.
void OnStopSignal(int sig) {
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  [[maybe_unused]] const ssize_t n = write(gStopPipe[1], &byte, 1);
  errno = saved;
}

bool CatchStopSignals() {
  if (pipe2(gStopPipe, O_CLOEXEC) != 0) return false;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  action.sa_flags = SA_RESTART;  // the other threads' calls go on
  sigemptyset(&action.sa_mask);
  return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

void WaitForStopSignal() {
  char byte = 0;
  for (;;) {
    const ssize_t n = read(gStopPipe[0], &byte, 1);
    if (n == 1) return;
    if (n < 0 && errno == EINTR) continue;
    for (;;) pause();  // no stop pipe: runs until killed
  }
}

}  // namespace

int main() {
  if (!CatchStopSignals()) std::perror("stop signals");
  if (AppStartup() != 0) return 0;  // installed files damaged: end quietly
  WaitForStopSignal();
  RemoveOrderQueue();
  std::fflush(nullptr);
  _exit(0);  // the threads end with the process
}
