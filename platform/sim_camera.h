#pragma once
// Host only: the door camera behind the analog video decoder, for tests and
// the board simulation. While the sensor pad is enabled it sends pictures in
// real time in the format the decoder detects (sim_set_decoder, platform/sim.h):
// no picture without lock; resolution 0 720x240, 1 720x288, 2 1280x720,
// 3 1920x1080, other codes no picture; rate 0-3 25, 30, 50, 60 a second.
// The pictures are a synthetic moving scene (colour bars, a grey box moving
// sideways, the picture number as 16 black or white blocks along the bottom,
// least significant bit on the left) or the pictures of a Y4M file, played in
// a loop.
#include <cstdint>

// Plays a 4:2:0 Y4M file, scaled to the format's size; nullptr returns to the
// synthetic scene. 0, or -1 when the file is not a readable 4:2:0 Y4M.
int sim_camera_use_y4m(const char* path);

// Pictures produced since the process started.
uint32_t sim_camera_pictures();
