#pragma once
// Host only: what the simulated region block did, for tests.
#include <cstdint>

// MI_RGN_UpdateCanvas calls that succeeded since the process started.
uint32_t sim_rgn_canvas_updates();
