#pragma once
// The host camera: a thread paced in real time that hands each picture (YUYV
// at the signal's size) to the video input.
#include "platform/host/media/media_frame.h"

namespace media {

void camera_start();
void camera_stop();
void camera_set_orientation(bool mirror, bool flip);

// Video input side: takes one camera picture (mi_vif.cpp).
void vif_capture(const FramePtr& picture);

}  // namespace media
