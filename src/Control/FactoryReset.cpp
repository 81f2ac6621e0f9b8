// Factory reset: the SDK's reset callback and the set-up key held 3 s.
#include <cstdio>

#include "platform/command.h"
#include "src/Control/AppThread.h"
#include "src/Control/DoorBus.h"
#include "src/Control/DoorOrders.h"
#include "src/Control/LedThread.h"
#include "src/Control/SdkGlue.h"
#include "src/Control/SystemReboot.h"

namespace {

// Fixed lines of the program's own text.
constexpr const char* kResetCommands[] = {
    "rm /DeviceInfo/zubo/*",          "rm /DeviceInfo/RoomInfo.conf", "rm /DeviceInfo/PushInfo.conf",
    "rm /DeviceInfo/Channel.conf",    "rm /DeviceInfo/zubo.cfgs/* -r",
};

}  // namespace

void IPC_APP_reset_system_cb(int reason) {
  std::printf("reset ipc success. please restart the ipc %d\n", reason);
  IPC_APP_status_event(5);
  SendOrderMsg(ComOrder_TakeOff, 0, 0, 0);
  for (const char* line : kResetCommands) plat_shell(line);
  SetAllLeds(0);
  ResetInProgress = 1;
  AppSleepMs(1000);
  SystemReboot();
}
