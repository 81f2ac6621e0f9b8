#include "src/Control/SystemReboot.h"

#include "platform/system.h"
#include "src/Media/mp4_record.h"

void SystemReboot() {
  MP4RecordStop();
  plat_sync();
  plat_reboot();
}
