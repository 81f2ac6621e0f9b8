#pragma once
// The programs of the simulated board (busybox applets, WiFi tools, module and
// mount tools). Nothing runs on the host: each answers from the board's state.
#include <string>
#include <vector>

// Exit status of the program; 127 when the board has no such program.
int sim_program(const std::vector<std::string>& argv, std::string* out, std::string* err);
