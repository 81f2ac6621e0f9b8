#pragma once
// Restarts the machine: stops a running recording, syncs the file systems and
// reboots. Never returns.
[[noreturn]] void SystemReboot();
