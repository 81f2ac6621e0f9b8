// Playback thread: reads a day's recordings sample by sample from the chosen
// time on and hands each frame, as Annex B video or PCM audio, to the camera
// SDK's playback senders; then goes on with the day's next recording.
#include <strings.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/board_root.h"
#include "platform/command.h"
#include "src/Media/sd_playback.h"

// One global playback: StartPlayback and StopPlayback reset it under g_controlMutex, and the
// playback thread owns its file fields while it runs.
PlaybackState g_playback;

namespace {

// Written over each 4-byte NAL length and before the SPS and PPS of key frames.
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr uint32_t kCodecH264 = 2;
constexpr uint32_t kCodecPcm = 101;

// Start, stop and the thread handle are changed by one caller at a time.
std::mutex g_controlMutex;

// Can run on an already closed state; it then only resets the track ids, which play_cycle treats
// as tracks already finished.
void close_file(PlaybackState& s) {
  if (s.mp4 != MP4_INVALID_FILE_HANDLE) MP4Close(s.mp4);
  s.mp4 = MP4_INVALID_FILE_HANDLE;
  s.videoTrack = s.audioTrack = -1;
}

// E.g. duration 90000 at scale 90000 over 25 samples gives 1000 * 90000 / 90000 / 25 = 40 ms; zero
// scale or samples gives 0, which start_position reads as start at the first sample.
uint64_t ms_per_sample(MP4Duration duration, uint32_t scale, uint32_t samples) {
  return scale == 0 || samples == 0 ? 0 : duration * 1000 / scale / samples;
}

// The last parameter set of a list, when it fits the state's buffer.
bool take_last(uint8_t** sets, const uint32_t* sizes, uint8_t (&out)[64], uint32_t* len) {
  size_t n = 0;
  while (sets != nullptr && sets[n] != nullptr) ++n;
  // An empty list, an empty last set or one over 64 bytes fails, and the video track is then not
  // used.
  if (n == 0 || sizes[n - 1] == 0 || sizes[n - 1] > sizeof out) return false;
  std::memcpy(out, sets[n - 1], sizes[n - 1]);
  *len = sizes[n - 1];
  return true;
}

void read_video_track(PlaybackState& s, MP4FileHandle f, MP4TrackId id, const char* type) {
  MP4Duration duration = MP4GetTrackDuration(f, id);
  uint32_t samples = MP4GetTrackNumberOfSamples(f, id);
  uint32_t scale = MP4GetTrackTimeScale(f, id);
  // Clamped to fit uint8_t; start_position uses it as one second's worth of samples.
  uint8_t fps = static_cast<uint8_t>(std::min(MP4GetTrackVideoFrameRate(f, id), 255.0));
  std::printf("%s FrameScale is %d numSamples is %d  FPS(%d)\n", type, static_cast<int>(scale),
              static_cast<int>(samples), fps);
  uint8_t** seq = nullptr;
  uint8_t** pict = nullptr;
  uint32_t* seqSize = nullptr;
  uint32_t* pictSize = nullptr;
  // Short-circuit: the PPS is only taken when the SPS was.
  bool ok = MP4GetTrackH264SeqPictHeaders(f, id, &seq, &seqSize, &pict, &pictSize) &&
            take_last(seq, seqSize, s.sps, &s.spsLen) && take_last(pict, pictSize, s.pps, &s.ppsLen);
  if (seq != nullptr || pict != nullptr) MP4FreeH264SeqPictHeaders(seq, seqSize, pict, pictSize);
  if (!ok) {
    // Without usable SPS and PPS, videoTrack stays -1, so only audio plays from this file.
    s.spsLen = s.ppsLen = 0;
    std::printf("Cannot Find sps, Continue\n");
    return;
  }
  s.videoTrack = static_cast<int>(id);
  s.videoSamples = samples;
  s.videoScale = scale;
  s.videoInterval = ms_per_sample(duration, scale, samples);
  s.fps = fps;
}

void read_audio_track(PlaybackState& s, MP4FileHandle f, MP4TrackId id, const char* type) {
  uint32_t samples = MP4GetTrackNumberOfSamples(f, id);
  uint32_t scale = MP4GetTrackTimeScale(f, id);
  std::printf("%s FrameScale is %d numSamples is %d\n", type, static_cast<int>(scale), static_cast<int>(samples));
  s.audioTrack = static_cast<int>(id);
  s.audioSamples = samples;
  s.audioScale = scale;
  s.audioInterval = ms_per_sample(MP4GetTrackDuration(f, id), scale, samples);
}

// Length-prefixed NAL units to start codes, in place; false for a damaged sample.
bool to_annexb(uint8_t* data, uint32_t size) {
  // Each NAL carries a 4-byte big-endian length that is overwritten in place, so 00 00 00 02 AA BB
  // becomes 00 00 00 01 AA BB with the same size.
  uint32_t off = 0;
  while (off < size) {
    if (size - off < 4) return false;
    uint32_t len = uint32_t(data[off]) << 24 | uint32_t(data[off + 1]) << 16 | uint32_t(data[off + 2]) << 8 |
                   data[off + 3];
    // A zero length or one running past the sample's end rejects the sample, though earlier units
    // may already have been rewritten.
    if (len == 0 || len > size - off - 4) return false;
    std::memcpy(data + off, kStartCode, 4);
    off += 4 + len;
  }
  // Samples of 4 bytes or less fail, which also keeps the sample[4] read in send_video inside the
  // buffer.
  return size > 4;
}

struct Reader {
  std::vector<uint8_t> sample, frame;
  // Reads sample `id` of a track into `sample`; its time in ms from the file's start.
  bool read(MP4FileHandle f, int track, uint32_t id, uint32_t scale, uint64_t* ms, bool* sync) {
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    MP4Timestamp start = 0;
    if (scale == 0 || !MP4ReadSample(f, static_cast<MP4TrackId>(track), id, &bytes, &size, &start, nullptr, nullptr,
                                     sync))
      return false;
    sample.assign(bytes, bytes + size);
    MP4Free(bytes);
    *ms = start * 1000 / scale;
    return true;
  }
};

// Where playing starts in a track: skip seconds in, one second early; past the
// end, one second before the last sample.
uint32_t start_position(int64_t skip, uint64_t interval, uint32_t samples, uint32_t fps) {
  if (interval == 0) return 0;
  // E.g. skip 10 s, 40 ms samples, fps 25: pos 250, so play starts at 225. With 500 samples and a
  // skip past the end, it starts at 475.
  uint64_t pos = static_cast<uint64_t>(skip) * 1000 / interval;
  if (pos >= samples) return samples > fps ? samples - fps : 0;
  return pos > fps ? static_cast<uint32_t>(pos) - fps : static_cast<uint32_t>(pos);
}

struct Cursor {
  // mp4v2 sample ids start at 1, so each cursor holds the last id read and is incremented before
  // the next read.
  uint32_t video = 0, audio = 0;  // samples sent so far
};

// A file that fails to open leaves both tracks at -1, so the next play_cycle moves straight on to
// the following file.
void open_file(PlaybackState& s, Cursor& c) {
  close_file(s);
  const PlaybackFile& f = s.files[s.fileIndex];
  s.paused = 0;
  ReadMP4Header(PlaybackFilePath(f).c_str(), &s);
  s.videoDone = s.audioDone = 0;
  s.fileStart = f.startTime;
  s.fileEnd = f.endTime;
  c.video = s.videoTrack < 0 ? 0 : start_position(s.skip, s.videoInterval, s.videoSamples, s.fps);
  // Audio passes fps 0, so it starts at the exact skip position with no one-second back-off.
  c.audio = s.audioTrack < 0 ? 0 : start_position(s.skip, s.audioInterval, s.audioSamples, 0);
}

uint32_t size32(const std::vector<uint8_t>& v) { return static_cast<uint32_t>(v.size()); }

// One video sample: a key frame goes out with the file's SPS and PPS before it.
void send_video(PlaybackState& s, Cursor& c, Reader& r) {
  uint64_t ms = 0;
  bool sync = false;
  // A failed read or a rejected sample is skipped without sending, but the cursor has still
  // advanced.
  if (r.read(s.mp4, s.videoTrack, ++c.video, s.videoScale, &ms, &sync) && to_annexb(r.sample.data(), size32(r.sample))) {
    r.frame.clear();
    // Key frames carry SPS and PPS in front, so a decoder can start at any of them.
    if (sync) {
      r.frame.insert(r.frame.end(), kStartCode, kStartCode + 4);
      r.frame.insert(r.frame.end(), s.sps, s.sps + s.spsLen);
      r.frame.insert(r.frame.end(), kStartCode, kStartCode + 4);
      r.frame.insert(r.frame.end(), s.pps, s.pps + s.ppsLen);
    }
    r.frame.insert(r.frame.end(), r.sample.begin(), r.sample.end());
    uint64_t time = uint64_t{s.fileStart} * 1000 + ms;
    // The flag is also set when the first NAL type (low five bits after the start code) is not 1,
    // a non-IDR slice.
    PlaybackVideoFrame frame{kCodecH264, sync || (r.sample[4] & 0x1F) != 1 ? 1u : 0u, r.frame.data(),
                             size32(r.frame), time, time};
    zubo_ipc_playback_send_video_frame(s.session, &frame);
  }
  if (c.video >= s.videoSamples) s.videoDone = 1;
}

void send_audio(PlaybackState& s, Cursor& c, Reader& r) {
  uint64_t ms = 0;
  if (r.read(s.mp4, s.audioTrack, ++c.audio, s.audioScale, &ms, nullptr)) {
    uint64_t time = uint64_t{s.fileStart} * 1000 + ms;
    PlaybackAudioFrame frame{kCodecPcm, 8000, 16, 0, r.sample.data(), size32(r.sample), time, time};
    zubo_ipc_playback_send_audio_frame(s.session, &frame);
  }
  if (c.audio >= s.audioSamples) s.audioDone = 1;
}

// One cycle; false once the day's last recording has been sent.
bool play_cycle(PlaybackState& s, Cursor& c, Reader& r) {
  // A missing track counts as finished, so the file ends when the other track does.
  if (s.videoTrack < 0) s.videoDone = 1;
  if (s.audioTrack < 0) s.audioDone = 1;
  if (!s.videoDone) send_video(s, c, r);
  if (!s.audioDone) send_audio(s, c, r);
  if (!s.videoDone || !s.audioDone) return true;
  close_file(s);
  // After the list's last file the thread ends; each later file starts from its beginning because
  // skip is cleared.
  if (s.fileIndex + 1 >= s.files.size()) return false;
  ++s.fileIndex;
  s.skip = 0;
  open_file(s, c);
  return true;
}

void ZuboPlaybackVideoThread(PlaybackState* state) {
  prctl(PR_SET_NAME, "ZuboPlaybackVideoThread");
  std::printf("PID = %u\n", static_cast<unsigned>(gettid()));
  PlaybackState& s = *state;
  Cursor c;
  Reader r;
  open_file(s, c);
  while (!s.stop) {
    if (s.paused) {
      // Pause polls every 20 ms; playing sleeps 10 ms per cycle, so at most about 100 samples per
      // track go out each second.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (!play_cycle(s, c, r)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  close_file(s);
  // running drops only after the file is closed; StopPlayback joins the thread instead of waiting
  // on this flag.
  s.running = 0;
}

}  // namespace

// The held file is closed first, so a failed open leaves no tracks. "vide" tracks fill the video
// fields and "priv" tracks the audio fields; a later usable track of the same kind overwrites an
// earlier one.
int ReadMP4Header(const char* path, PlaybackState* state) {
  PlaybackState& s = *state;
  close_file(s);
  MP4FileHandle f = MP4Read(plat_path(path).c_str());
  std::printf("filename:%s\n", path);
  if (f == MP4_INVALID_FILE_HANDLE) {
    std::printf("Read error....%s\r\n", path);
    return -1;
  }
  s.mp4 = f;
  uint32_t tracks = MP4GetNumberOfTracks(f);
  std::printf("numTracks:%d\n", static_cast<int>(tracks));
  for (uint32_t i = 0; i < tracks; ++i) {
    MP4TrackId id = MP4FindTrackId(f, static_cast<uint16_t>(i));
    const char* type = MP4GetTrackType(f, id);
    if (type == nullptr) continue;
    if (strcasecmp(type, "vide") == 0) read_video_track(s, f, id, type);
    else if (strcasecmp(type, "priv") == 0) read_audio_track(s, f, id, type);
  }
  // Returns 0 once the file opens, even when no track was usable.
  return 0;
}

int StartPlayback(uint32_t startTime, uint32_t fileStart, uint32_t fileEnd, int session) {
  // Called before taking the lock because StopPlayback locks the same non-recursive mutex itself.
  StopPlayback();
  std::lock_guard lock(g_controlMutex);
  PlaybackState& s = g_playback;
  std::printf("%u %u\n", fileStart, fileEnd);
  const auto find = [&](const std::vector<PlaybackFile>& list) {
    return std::find_if(list.begin(), list.end(),
                        [&](const PlaybackFile& f) { return f.startTime == fileStart && f.endTime == fileEnd; });
  };
  std::vector<PlaybackFile> files = PlaybackDayFiles();
  auto it = find(files);
  if (it == files.end()) {
    // The day list is shared: another phone's day query may have replaced it.
    files = PlaybackDayFilesAt(fileStart);
    it = find(files);
  }
  if (it == files.end()) return -1;
  // A start time before the file's start is clamped to 0 below.
  int64_t skip = int64_t{startTime} - fileStart;
  std::printf("Skip Time = %lld\n", static_cast<long long>(skip));
  // The index is taken before the list is moved into the state; the move keeps the element order.
  s.fileIndex = static_cast<uint32_t>(it - files.begin());
  s.files = std::move(files);
  s.skip = std::max<int64_t>(skip, 0);
  s.session = session;
  s.paused = 0;
  s.stop = false;
  s.running = 1;
  s.thread = std::thread(ZuboPlaybackVideoThread, &s);
  return 0;
}

void StopPlayback() {
  std::lock_guard lock(g_controlMutex);
  PlaybackState& s = g_playback;
  // Read before joining, since the thread clears running when it exits.
  bool wasRunning = s.running != 0;
  if (s.thread.joinable()) {
    s.stop = true;
    s.thread.join();
  }
  close_file(s);
  s.spsLen = s.ppsLen = 0;
  // Writing 3 asks the kernel to free page cache, dentries and inodes; this only happens when a
  // playback was running.
  if (wasRunning) plat_shell("echo 3 > /proc/sys/vm/drop_caches");
}

// Only flags: the thread sees the change on its next loop.
void PausePlayback() { g_playback.paused = 1; }
void ResumePlayback() { g_playback.paused = 0; }
uint8_t GetPlaybackState() { return g_playback.running; }
