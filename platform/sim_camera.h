#pragma once
// Host only: the camera behind the analog video decoder, for tests and the
// board simulation. It produces pictures in real time while the sensor pad is
// enabled: a synthetic moving scene (colour bars, a moving box, the picture
// number as 16 black or white blocks along the bottom, least significant bit
// on the left) or the pictures of a Y4M file, played in a loop.
#include <cstdint>

// Picture size and rate of the incoming analog signal (default 1920x1080 at 25).
void sim_camera_set_format(int width, int height, int fps);

// Whether a signal is present (default yes); without one no picture comes.
void sim_camera_set_signal(bool present);

// Plays a 4:2:0 Y4M file, scaled to the format's size; nullptr returns to the
// synthetic scene. 0, or -1 when the file is not a readable 4:2:0 Y4M.
int sim_camera_use_y4m(const char* path);

// Pictures produced since the process started.
uint32_t sim_camera_pictures();
