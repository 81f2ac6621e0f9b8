// Every System V message queue a test program makes is gone by the time it ends.
// Test programs link with msgget wrapped (-Wl,--wrap=msgget): the ids of the queues
// the program and its forked children make (under a private key, or exclusively)
// are kept in a page they share, and as the program ends it names each one still
// on the system, removes it and ends with status 1. Only this program's own queues
// are looked at, never those of programs running beside it. Not seen: queues of
// programs it starts (exec) and of death tests in the "threadsafe" style, which
// start the program again.
#include <sys/mman.h>
#include <sys/msg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>

extern "C" int __real_msgget(key_t key, int flags);

namespace {

struct MadeQueues {
  std::atomic<int> count{0};
  int ids[256];
};

MadeQueues* made = nullptr;
pid_t program = 0;

void check_removed() {
  if (getpid() != program) return;  // a forked child that exits: its parent checks
  const int count = std::min<int>(made->count.load(), std::size(made->ids));
  bool left = false;
  for (int i = 0; i < count; ++i) {
    msqid_ds ds{};
    if (made->ids[i] < 0 || msgctl(made->ids[i], IPC_STAT, &ds) != 0) continue;  // removed
    std::fprintf(stderr, "System V message queue %d made by this test program was not removed\n", made->ids[i]);
    msgctl(made->ids[i], IPC_RMID, nullptr);
    left = true;
  }
  if (left) std::_Exit(1);
}

// Before main, so forked children share the page.
[[maybe_unused]] const bool kWatching = [] {
  void* page = mmap(nullptr, sizeof(MadeQueues), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return false;
  made = new (page) MadeQueues;
  std::fill(std::begin(made->ids), std::end(made->ids), -1);
  program = getpid();
  std::atexit(check_removed);
  return true;
}();

}  // namespace

extern "C" int __wrap_msgget(key_t key, int flags) {
  const int id = __real_msgget(key, flags);
  const bool makes = key == IPC_PRIVATE || ((flags & IPC_CREAT) && (flags & IPC_EXCL));
  if (id >= 0 && makes && made != nullptr) {
    const int slot = made->count.fetch_add(1);
    if (slot < int(std::size(made->ids))) made->ids[slot] = id;
  }
  return id;
}
