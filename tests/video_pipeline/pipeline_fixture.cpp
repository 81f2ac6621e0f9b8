#include "tests/video_pipeline/pipeline_fixture.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/board_root.h"
#include "src/Control/I2c.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"

// Returns a copy taken under the lock, so callers can walk it while the pipeline thread keeps
// appending.
std::vector<Neighbours::Put> Neighbours::taken(int channel) {
  std::lock_guard lock(putMutex);
  std::vector<Put> out;
  for (const Put& p : puts) {
    if (p.channel == channel) out.push_back(p);
  }
  return out;
}

size_t Neighbours::builds() {
  std::lock_guard lock(putMutex);
  return buildTimes.size();
}

// Uses at(), so an n at or past builds() throws std::out_of_range.
std::chrono::steady_clock::time_point Neighbours::build(size_t n) {
  std::lock_guard lock(putMutex);
  return buildTimes.at(n);
}

void Neighbours::install() {
  VideoHooks h{};
  h.IdrRequestTimer = [] { return idrTimer.load(); };
  // Each pipeline build ends by arming this delay, so every call is counted as a build and its
  // time is recorded.
  h.SetAnalysisDelay = [](uint16_t ticks) {
    EXPECT_EQ(ticks, 300);
    std::lock_guard lock(putMutex);
    buildTimes.push_back(std::chrono::steady_clock::now());
  };
  h.SetRecordStopTimer = [](uint16_t) {};
  h.SetCaptureWindow = [](uint16_t ticks) { captureWindow = ticks; };
  h.VideoActive = [] { return videoActive.load(); };
  h.Online = [] { return online.load(); };
  // The append result is logged even when it fails, so tests can see frames the ring rejected.
  h.PutFrameToRingBuffer = [](int channel, MediaFrame* f) {
    const int rc = zubo_ipc_ring_buffer_append_data(channel, f->data, f->size, f->type, f->pts);
    std::lock_guard lock(putMutex);
    puts.push_back({channel, f->type, f->size, rc, std::chrono::steady_clock::now()});
  };
  h.OsdPictureShow = [](int, int, int) { ++picturesReshown; };
  h.OsdPictureHide = [](int) { ++picturesHidden; };
  // Only row 0 reports a running duration; every other row reads as stopped.
  h.OsdPictureDuration = [](int row) { return row == 0 ? pictureDuration.load() : kVideoTimerStopped; };
  h.StopVideoAnalysis = [] { ++analysisStopped; };
  VideoSetHooks(h);
}

size_t puts_since(int channel, std::chrono::steady_clock::time_point since) {
  size_t n = 0;
  // A bool adds 0 or 1, so this counts the puts at or after since.
  for (const auto& p : Neighbours::taken(channel)) n += p.at >= since;
  return n;
}

// thread_ is the last member declared, so the other members are initialised before run() starts
// reading them.
RingReader::RingReader(int channel, int user) : channel_(channel), user_(user), thread_([this] { run(); }) {}

RingReader::~RingReader() { stop(); }

void RingReader::stop() {
  run_ = false;
  if (thread_.joinable()) thread_.join();
}

// Copies each frame, then checks it was not overwritten meanwhile.
void RingReader::run() {
  while (run_) {
    ring_buffer_node_t* node = zubo_ipc_ring_buffer_get_video_frame(channel_, user_, 0);
    if (!node) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // The copy is made first and checked afterwards: if the writer overwrote the node during the
    // copy, the intact check fails. The lock is taken only after the copy, so bytes() and types()
    // never wait on it.
    std::vector<uint8_t> frame(node->data, node->data + node->size);
    const uint32_t type = node->type;
    EXPECT_EQ(zubo_ipc_ring_buffer_frame_intact(channel_, user_), 1);
    std::lock_guard lock(mutex_);
    bytes_.insert(bytes_.end(), frame.begin(), frame.end());
    types_.push_back(type);
  }
}

std::vector<uint8_t> RingReader::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::vector<uint32_t> RingReader::types() const {
  std::lock_guard lock(mutex_);
  return types_;
}

void VideoPipelineTest::SetUp() {
  char tmpl[] = "/tmp/video_pipeline_XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so tmpl then holds the created directory's path.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  plat_set_board_root(dir_);
  std::filesystem::create_directories(board("/dev"));
  I2cInit();                       // the board's buses, as the program's board init sets them up
  sim_set_decoder({1, 3, 0, 0});  // 1080p at 25 a second
  ASSERT_EQ(zubo_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
  ASSERT_EQ(zubo_ipc_ring_buffer_init(1, 512, 25, 0, nullptr), 0);
  Neighbours::install();
}

void VideoPipelineTest::TearDown() {
  // started_ is set only after SysInit succeeds, so a test that never started skips SysDeInit.
  if (started_) SysDeInit();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void VideoPipelineTest::start() {
  ASSERT_EQ(SysInit(), 0);
  started_ = true;
  SetVideoDynamicsInfo(0);
  ASSERT_EQ(VideoInit(), 0);
}

ino_t VideoPipelineTest::snapshot_inode() const {
  struct stat st {};
  // A failed stat means there is no snapshot file, and it is reported as inode 0.
  return stat(board(kSnapshotPath).c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string VideoPipelineTest::write_dump(const std::string& name, const std::vector<uint8_t>& bytes) const {
  const std::string path = dir_ + "/" + name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return path;
}
