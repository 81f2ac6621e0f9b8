// Camera SDK calls of the SD playback, which the analysis asks whether it runs;
// nothing is played back in these tests.
#include "src/Media/sd_playback.h"

int zubo_ipc_playback_send_video_frame(int, PlaybackVideoFrame*) { return 0; }
int zubo_ipc_playback_send_audio_frame(int, PlaybackAudioFrame*) { return 0; }
int GetTimeZoneOffset() { return 0; }
