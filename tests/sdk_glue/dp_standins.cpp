// DP reports of call control, for builds without the DP table; the table's own
// definitions win where it is linked.
#include "src/Control/DpHandler.h"

__attribute__((weak)) void ResponedDoorbell(int, int) {}
__attribute__((weak)) void ReportDoorUnlockState(int, int) {}
