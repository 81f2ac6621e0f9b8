// The P2P service's events: live view, clarity, SD playback and download, the
// speaker and the cloud streamer.
#include <atomic>
#include <cstdio>

#include "src/Common/AppLog.h"
#include "src/Control/PhoneReactions.h"
#include "src/Control/SdkGlue.h"
#include "src/Media/sd_playback.h"

namespace {

constexpr uint32_t kAbilityWord = 7;
constexpr int kDownloadStarted = 1;

// Only stored and reported back here; the clarity-set case refuses values above 1.
std::atomic<int32_t> Clarity{0};  // the live clarity set by the phone, 0 or 1

// Reinterprets the SDK's void* as the record type the event implies. Each case must pick the
// matching record, since nothing checks it.
template <class Record>
Record& Arg(void* args) {
  return *static_cast<Record*>(args);
}

// Used for many event kinds, so it relies on each of their records holding the channel where
// TransferEventSession has it.
uint32_t Session(void* args) { return Arg<TransferEventSession>(args).channel; }

// The day bitmap that SeekFileByMonth fills is copied back into the SDK's record, which is how the
// answer reaches the caller.
void QueryMonth(TransferEventPbMonth& month) {
  std::printf("Dbg:pb query by month: %d-%d\r\n", int(month.year), int(month.month));
  PlaybackQuery query{month.channel, month.year, month.month, 0, nullptr};
  SeekFileByMonth(&query);
  month.dayBits = query.day;
}

// The day's result list is handed to the SDK's record by pointer; no copy is made here.
void QueryDay(TransferEventPbDay& day) {
  std::printf("Dbg:pb_ts query by day: idx[%d]%d-%d-%d\r\n", int(day.channel), int(day.year), int(day.month),
              int(day.day));
  PlaybackQuery query{day.channel, day.year, day.month, day.day, nullptr};
  SeekFileInfoByDate(&query);
  day.result = query.list;
  std::printf("****no need release card\n");
}

void PlaybackStart(const TransferEventPbStart& start) {
  std::printf("Dbg:PB StartTS idx:%d %u [%u %u]\r\n", int(start.channel), start.playTime, start.fragmentStart,
              start.fragmentEnd);
  // Any nonzero result from StartPlayback is answered at once with a finish on that channel.
  if (StartPlayback(start.playTime, start.fragmentStart, start.fragmentEnd, int(start.channel)) != 0)
    zubo_ipc_playback_send_finish(int(start.channel));
}

void DownloadStart(TransferEventDownload& download) {
  // The window runs from startTime to endTime. The status is set to started (1) only when the SDK
  // accepts the preparation.
  const ss_event_t event{0, download.startTime, download.endTime};
  if (zubo_ipc_ss_donwload_pre(int(download.channel), &event) == 0)
    zubo_ipc_ss_download_set_status(int(download.channel), kDownloadStarted);
}

}  // namespace

int __ZUBO_APP_p2p_event_cb(p2p_transfer_event_e event, void* args) {
  APP_LOG_ERR("p2p rev event cb=[%d] ", int(event));
  // A null argument returns -1 before any event is handled, since every case below reads or writes
  // through args.
  if (args == nullptr) return -1;
  switch (event) {
    case TRANS_LIVE_VIDEO_START:
      std::printf("Dbg:chn[%u] video start\r\n", Session(args));
      Zubo_VideoStart();
      break;
    case TRANS_LIVE_VIDEO_STOP:
      std::printf("Dbg:chn[%u] video stop\r\n", Session(args));
      Zubo_VideoStop();
      break;
    case TRANS_LIVE_AUDIO_START:
      std::printf("Dbg:chn[%u] audio start\r\n", Session(args));
      break;
    case TRANS_LIVE_AUDIO_STOP:
      std::printf("Dbg:chn[%u] audio stop\r\n", Session(args));
      break;
    case TRANS_LIVE_VIDEO_CLARITY_SET: {
      const uint32_t clarity = Arg<TransferEventClarity>(args).clarity;
      std::printf("Dbg:set clarity:%d\r\n", int(clarity));
      // Only 0 and 1 are stored. For example, 2 is logged but leaves Clarity unchanged, and the
      // callback still returns 0.
      if (clarity <= 1) {
        Clarity = int32_t(clarity);
        std::printf("Dbg:set clarity:%d OK\r\n", int(clarity));
      }
      break;
    }
    case TRANS_LIVE_VIDEO_CLARITY_QUERY:
      Arg<TransferEventClarity>(args).clarity = uint32_t(Clarity.load());
      std::printf("Dbg:query larity:%d\r\n", int(Clarity.load()));
      break;
    case TRANS_LIVE_LOAD_ADJUST: {
      const auto& q = Arg<TransferEventQuality>(args);
      std::printf("Dbg:live quality %d -> %d\r\n", int(q.before), int(q.after));
      break;
    }
    case TRANS_PLAYBACK_LOAD_ADJUST: {
      const auto& q = Arg<TransferEventQuality>(args);
      std::printf("Dbg:pb idx:%d quality %d -> %d\r\n", int(q.channel), int(q.before), int(q.after));
      break;
    }
    case TRANS_PLAYBACK_QUERY_MONTH_SIMPLIFY:
      QueryMonth(Arg<TransferEventPbMonth>(args));
      break;
    case TRANS_PLAYBACK_QUERY_DAY_TS:
      QueryDay(Arg<TransferEventPbDay>(args));
      break;
    case TRANS_PLAYBACK_START_TS:
      PlaybackStart(Arg<TransferEventPbStart>(args));
      break;
    case TRANS_PLAYBACK_PAUSE:
      std::printf("Dbg:PB Pause idx:%d\r\n", int(Session(args)));
      PausePlayback();
      break;
    case TRANS_PLAYBACK_RESUME:
      std::printf("Dbg:PB Resume idx:%d\r\n", int(Session(args)));
      ResumePlayback();
      break;
    case TRANS_PLAYBACK_MUTE:
    // Mute and unmute share one path: unmute sends status 1, mute sends 0 for the session's
    // channel.
    case TRANS_PLAYBACK_UNMUTE: {
      const bool unmute = event == TRANS_PLAYBACK_UNMUTE;
      std::printf("Dbg:PB idx:%d %s\r\n", int(Session(args)), unmute ? "unmute" : "mute");
      zubo_ipc_ss_pb_set_status(int(Session(args)), unmute ? 1 : 0);
      break;
    }
    case TRANS_PLAYBACK_STOP:
      std::printf("Dbg:PB Stop idx:%d\r\n", int(Session(args)));
      // The local playback is stopped before the SDK is told that the session's playback has
      // stopped.
      StopPlayback();
      zubo_ipc_ss_pb_stop(int(Session(args)));
      break;
    case TRANS_SPEAKER_START:
      std::printf("Dbg:enable audio speaker\r");
      // The speaker flag is set before the talk starts; the stop case mirrors that order.
      IPC_APP_set_speaker(1);
      Zubo_TalkStart();
      break;
    case TRANS_SPEAKER_STOP:
      std::printf("Dbg:disable audio speaker\r");
      IPC_APP_set_speaker(0);
      Zubo_TalkStop();
      break;
    case TRANS_ABILITY_QUERY:
      Arg<TransferEventQuery>(args).ability = kAbilityWord;
      break;
    case TRANS_DOWNLOAD_START:
      DownloadStart(Arg<TransferEventDownload>(args));
      break;
    // The status arithmetic below relies on these four events being consecutive enum values
    // starting at TRANS_DOWNLOAD_STOP; for example, pause, one after stop, gives 1 + 2 = 3.
    case TRANS_DOWNLOAD_STOP:
    case TRANS_DOWNLOAD_PAUSE:
    case TRANS_DOWNLOAD_RESUME:
    case TRANS_DOWNLOAD_CANCLE:
      // Statuses 2 stop, 3 pause, 4 resume, 5 cancel.
      zubo_ipc_ss_download_set_status(int(Session(args)), int(event) - TRANS_DOWNLOAD_STOP + 2);
      break;
    case TRANS_STREAMING_VIDEO_START:
      std::printf("Dbg:streaming start type %d\r\n", int(Session(args)));
      Zubo_StreamingStart();
      break;
    case TRANS_STREAMING_VIDEO_STOP:
      std::printf("Dbg:streaming stop type %d\r\n", int(Session(args)));
      Zubo_StreamingStop();
      break;
    default:
      break;
  }
  // Every event, handled or unknown, with non-null args returns 0, whatever the called function
  // reported.
  return 0;
}
