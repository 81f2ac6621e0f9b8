#include "src/Control/SystemReboot.h"

#include "platform/system.h"
#include "src/Control/DoorBus.h"
#include "src/Media/mp4_record.h"

void SystemReboot() {
  MP4RecordStop();
  // Where a reboot only ends the process, the queue would outlive it.
  RemoveOrderQueue();
  plat_sync();
  plat_reboot();
}
