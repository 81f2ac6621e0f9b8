// Push-delay selection step of the set-up key (0 when no selection is running).
#include <atomic>
#include <cstdint>

std::atomic<int32_t> KeyStep{0};
