/*
 * Builds one constant hook table for each media module (audio, video, MP4 recorder and video
 * analysis) and installs the tables in InstallMediaHooks. The tables are made of lambdas and free
 * functions. Each entry forwards to a timer slot, a gDeviceState field, or a board, OSD or SDK
 * call. The tables are namespace-scope constants, so they live for the whole process after
 * installation.
 */
#include "src/Control/MediaHooks.h"

#include "src/Control/CallState.h"
#include "src/Control/Gpio.h"
#include "src/Control/MotionEvents.h"
#include "src/Control/SdkGlue.h"
#include "src/Media/audio.h"
#include "src/Media/mp4_record.h"
#include "src/Media/osd.h"
#include "src/Media/osd_overlay.h"
#include "src/Media/sd_card.h"
#include "src/Media/video_analysis.h"
#include "src/Media/video_pipeline.h"

namespace {

// Only an exact 1 from IsMqttOnline counts as online.
bool Online() { return IsMqttOnline() == 1; }

// Maps the analysis module's timer ids onto the control timer slots. kAnalysisDelay, and any id
// not listed, falls through to kAnalysisDelay.
TimeTaskSlot SlotOf(VideoAnalysisTimer::Id timer) {
  switch (timer) {
    case VideoAnalysisTimer::kMdRearmTimer: return kMdRearmTimer;
    case VideoAnalysisTimer::kCallTimeout: return kCallTimeout;
    case VideoAnalysisTimer::kRecordStopTimer: return kRecordStopTimer;
    case VideoAnalysisTimer::kAnalysisDelay: break;
  }
  return kAnalysisDelay;
}

// Wraps the samples in a MediaFrame for the audio channel; the const_cast only satisfies
// MediaFrame's non-const data pointer.
void PutAudioFrame(const uint8_t* pcm, uint32_t size, uint64_t ptsUs) {
  MediaFrame frame{E_AUDIO_FRAME, const_cast<uint8_t*>(pcm), size, ptsUs, 0};
  PutFrameToRingBuffer(E_CHANNEL_AUDIO, &frame);
}

const AudioHooks kAudioHooks{
    [] { return TimerValue(kTalkAudioHold); },
    [](uint16_t ticks) { SetTimer(kPromptJoinTimer, ticks); },
    SpeakerAmpEnable,
    Online,
    PutAudioFrame,
};

// The video entries set three different timer slots: analysis delay, record stop and capture
// window. They also read the IDR request timer and the video-active flag that the analysis table
// below writes.
const VideoHooks kVideoHooks{
    [] { return TimerValue(kIdrRequestTimer); },
    [](uint16_t ticks) { SetTimer(kAnalysisDelay, ticks); },
    [](uint16_t ticks) { SetTimer(kRecordStopTimer, ticks); },
    [](uint16_t ticks) { SetTimer(kCaptureWindow, ticks); },
    [] { return gDeviceState.VideoActive.load() != 0; },
    Online,
    [](int channel, MediaFrame* frame) { PutFrameToRingBuffer(channel, frame); },
    OsdInit,
    [] { OsdRegionInit(); },
    OsdPictureShow,
    OsdPictureHide,
    [](int row) { return uint16_t(gPictureOverlay[row].durationCountdown); },  // -1 idle reads stopped
    StopVideoAnalysis,
};

const Mp4RecordHooks kMp4RecordHooks{
    FreeSize,
    [] { InitAACEncoder(); },
    [] { DeInitAACEncoder(); },
    VencRequestIdr,
    [](uint16_t ticks) { SetTimer(kRecordStopTimer, ticks); },
    [](int16_t ticks) { gDeviceState.RecordKeepAlive = ticks; },
};

// Timer entries go through SlotOf, so the analysis module names timers by its own ids. Record
// keep-alive is read and written directly on gDeviceState, the same field the recorder table's
// setter writes.
const VideoAnalysisHooks kVideoAnalysisHooks{
    [] { return gDeviceState.SystemMainState.load(); },
    SetSystemMainState,
    [] { return gCurrentDoor.load(); },
    [](uint8_t door) { gCurrentDoor = door; },
    DoorMonitorSwitch,
    [](uint8_t on) { gDeviceState.VideoActive = on; },
    [](VideoAnalysisTimer::Id timer) { return TimerValue(SlotOf(timer)); },
    [](VideoAnalysisTimer::Id timer, uint16_t ticks) { SetTimer(SlotOf(timer), ticks); },
    [] { return gDeviceState.RecordKeepAlive.load(); },
    [](int16_t ticks) { gDeviceState.RecordKeepAlive = ticks; },
    [] { return int(MotionAlarmAllowed()); },
    [] { return int(MotionRecordAllowed()); },
    [] { MotionEventFlag = 1; },
    GetHumanFliterState,
};

}  // namespace

void InstallMediaHooks() {
  AudioSetHooks(kAudioHooks);
  VideoSetHooks(kVideoHooks);
  MP4RecordSetHooks(kMp4RecordHooks);
  VideoAnalysisSetHooks(kVideoAnalysisHooks);
}
