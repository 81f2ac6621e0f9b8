#pragma once
// Restarts the machine: stops a running recording, removes the order queue,
// syncs the file systems and reboots. Never returns.
[[noreturn]] void SystemReboot();
