#pragma once
// The one way to run external programs. Outside text (SSIDs, passwords, names
// from the phone or the cloud, folder names from the SD card) never goes into a
// shell line: pass it as an argument of plat_run, or do the work directly.
// On the host nothing that changes the host runs (insmod, ifconfig, mount,
// wpa_cli, reboot, ...): every command is recorded in the event log under
// source "cmd" and answered by the simulated board.
#include <string>
#include <vector>

// Runs argv[0] with the arguments; output (stdout) into *out when given.
// Returns the exit status, or -1 when the program could not be run.
int plat_run(const std::vector<std::string>& argv, std::string* out = nullptr);

// Runs a fixed shell line made only of the program's own text (system()/popen()).
int plat_shell(const char* line, std::string* out = nullptr);
