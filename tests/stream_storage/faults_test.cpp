// Recording through faults: a recording root that turns read-only, and a process
// killed in the middle of an event.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tests/mp4/mp4_test_support.h"
#include "tests/stream_storage/card_reader.h"
#include "tests/stream_storage/ss_harness.h"
#include "tests/stream_storage/test_writer.h"
#include "tests/support/tree_paths.h"
#include "tests/support/wait.h"
#include "zubo_base/uni_time.h"
#include "zubo_ipc_sdk/stream_storage/ss_internal.h"

namespace fs = std::filesystem;
using namespace ss_test;

namespace {

// Video records of an event in order, checked to follow each other 40 ms apart.
size_t continuous_video(const Event& e) {
  uint64_t last = 0;
  size_t n = 0;
  for (const Record& r : e.records()) {
    if (r.type == E_AUDIO_FRAME) continue;
    if (n > 0) {
      EXPECT_EQ(r.pts, last + 40000) << e.name << " frame " << n;
    }
    last = r.pts;
    ++n;
  }
  return n;
}

}  // namespace

struct ReadOnlyRootTest : StorageFixture {
  bool mounted = false;
  void TearDown() override {
    if (mounted) umount2(root.c_str(), MNT_DETACH);
    StorageFixture::TearDown();
  }
};

// The recording root turns read-only under a running event (a bind mount in a
// mount namespace of the test's own threads): the writer stops with status 5;
// once the root is writable again the card monitor restarts recording.
TEST_F(ReadOnlyRootTest, PathErrorThenRecordingResumes) {
  // The storage's threads are started after this and inherit the namespace.
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
  card().storageMode = SS_WRITE_MODE_ALL;
  start_storage(media_info(25));
  ASSERT_TRUE(wait_status(SS_STATUS_START));
  TestWriter w(h264_clip(50, 25), uint64_t{kBaseTime} * 1000);
  w.feed(25 * 15);
  w.drain();
  // Each monitor pass restarts a recording stopped by a path error while the card's
  // storage mode is continuous: in event mode meanwhile, the stop holds until seen.
  card().storageMode = SS_WRITE_MODE_EVENT;
  ASSERT_EQ(mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  mounted = true;
  ASSERT_EQ(mount(nullptr, root.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
  w.feed(25 * 10);  // the slice switch at 20 s finds the event folder read-only
  ASSERT_TRUE(wait_status(SS_STATUS_PATH_ERR)) << g_ss_mgr.status.load();
  ASSERT_EQ(umount2(root.c_str(), 0), 0) << strerror(errno);
  mounted = false;
  // The monitor sets write mode 2 again at its next pass; recording resumes.
  card().storageMode = SS_WRITE_MODE_ALL;
  ASSERT_TRUE(zubo_test::wait_for([&] {
    w.feed(5);
    const std::vector<Event> events = read_card(root);
    return events.size() == 2 && events[1].slices.size() >= 2;
  }, 60000));
  w.drain();
  ASSERT_EQ(zubo_ipc_ss_set_write_mode(SS_WRITE_MODE_NONE), 0);
  w.feed(1);
  ASSERT_TRUE(wait_status(SS_STATUS_IDLE));
  const std::vector<Event> events = read_card(root);
  ASSERT_EQ(events.size(), 2u);
  // The event cut off keeps its recording name and what reached the card: the
  // first slice; the seconds buffered while the root was read-only are lost.
  EXPECT_EQ(events[0].name, std::to_string(kBaseTime) + "_0000");
  ASSERT_EQ(events[0].slices.size(), 1u);
  EXPECT_EQ(continuous_video(events[0]), 250u);
  EXPECT_GT(events[1].start, kBaseTime + 20);
  EXPECT_GT(events[1].duration, 0u);
  continuous_video(events[1]);
}

// A recorder killed mid-event leaves the event named "_0000" with every slice
// that was flushed intact.
TEST(StreamStorageKill, KilledMidEventLeavesARecordingNamedEvent) {
  const std::string dir = (fs::temp_directory_path() / ("ss-kill-" + std::to_string(getpid()))).string();
  fs::remove_all(dir);
  fs::create_directories(dir);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const Clip& clip = h264_clip(50, 25);  // made before the fork
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    uni_time_set_posix(kBaseTime, TIME_SRC_CLOUD);
    set_mount_path(dir);
    card().storageMode = SS_WRITE_MODE_ALL;
    zubo_ipc_ring_buffer_init(E_CHANNEL_VIDEO, 1024, 25, 10, nullptr);
    zubo_ipc_ring_buffer_init(E_CHANNEL_AUDIO, 128, 25, 10, nullptr);
    const IpcMediaInfo media = media_info(25);
    if (zubo_ipc_ss_init(dir.c_str(), &media, 100) != 0) _exit(2);
    while (g_ss_mgr.status.load() != SS_STATUS_START) usleep(1000);
    TestWriter w(clip, uint64_t{kBaseTime} * 1000);
    w.feed(25 * 25);
    w.drain();
    const char one = 1;
    if (write(ready[1], &one, 1) != 1) _exit(3);
    for (;;) pause();
  }
  close(ready[1]);
  char got = 0;
  ASSERT_EQ(read(ready[0], &got, 1), 1);
  close(ready[0]);
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));

  const std::vector<Event> events = read_card(dir + "/DCIM");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, std::to_string(kBaseTime) + "_0000");
  ASSERT_EQ(events[0].slices.size(), 2u);
  EXPECT_EQ(events[0].slices.back().number, 10u);  // its largest slice
  for (const Slice& s : events[0].slices) EXPECT_FALSE(s.torn);
  EXPECT_EQ(continuous_video(events[0]), 500u);
  const CommandResult dump =
      run_command("/usr/bin/python3 " + std::string(ZUBO_SOURCE_DIR) + "/tools/ssdump.py " + dir);
  EXPECT_EQ(dump.status, 0) << dump.out;
  EXPECT_NE(dump.out.find(std::to_string(kBaseTime) + "_0000 slices=2"), std::string::npos) << dump.out;
  fs::remove_all(dir);
}
