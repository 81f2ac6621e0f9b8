#pragma once
// DP engine: commands from the cloud and the LAN, reports and their sync.

// Starts the system timers, the common message module and the DP engine; 0 on a
// second call.
int smart_frame_init();
