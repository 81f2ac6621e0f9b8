// Card state, the watch cycle, formatting, the upgrade trigger and the SDK hooks.
#include <sys/mount.h>

#include <functional>

#include "src/Control/AppThread.h"
#include "src/Control/UserSettings.h"
#include "src/Media/sd_card.h"
#include "tests/sdcard/sd_fixture.h"
#include "tests/support/thread_names.h"
#include "tests/support/wait.h"

namespace {

// Adds writing of the simulated mount table by hand, for lines the platform's mount calls would
// never produce.
struct SdCardTest : SdFixture {
  // Replaces the whole table under the board root. An empty text leaves an empty table, which
  // reads as unmounted; a removed file gives SD_STATUS_NO_TABLE instead.
  void write_mounts(const std::string& text) { write_file(host("/proc/mounts"), Bytes(text.begin(), text.end())); }
  // A table line for the card device on /mnt/sdcard as vfat. For example, card_line("rw") gives
  // /dev/mmcblk0p1 /mnt/sdcard vfat rw 0 0 followed by a newline.
  static std::string card_line(const char* options) {
    return std::string("/dev/mmcblk0p1 /mnt/sdcard vfat ") + options + " 0 0\n";
  }
};

TEST_F(SdCardTest, CardStateFromDeviceAndMountTable) {
  // Makes the table's first line over 2048 characters long, ahead of the card's own line.
  const std::string filler(2048, 'x');
  struct Case {
    const char* what;
    // Takes the fixture so a case can write the table. The long-table case captures filler by
    // reference, and filler lives until the loop ends.
    std::function<void(SdCardTest&)> prepare;
    int state;
  };
  // A read-only card counts as unmounted. A read-only mount of another device after the card's
  // line does not make it so, and neither does an option that holds ro only inside another word.
  // The card's device on another file system type, or on another mount point, is unmounted too.
  const Case cases[] = {
      {"no card", [](SdCardTest&) { sim_set_card_present(false); }, SD_STATUS_NO_CARD},
      {"not mounted", [](SdCardTest&) {}, SD_STATUS_UNMOUNTED},
      {"mounted", [](SdCardTest&) { plat_mount("/dev/mmcblk0p1", "/mnt/sdcard", "vfat", 0, nullptr); },
       SD_STATUS_MOUNTED},
      {"read-only", [](SdCardTest&) { plat_mount("/dev/mmcblk0p1", "/mnt/sdcard", "vfat", MS_RDONLY, nullptr); },
       SD_STATUS_UNMOUNTED},
      {"after a long table",
       [&](SdCardTest& t) { t.write_mounts("none /" + filler + " tmpfs rw 0 0\n" + card_line("rw,relatime")); },
       SD_STATUS_MOUNTED},
      {"another read-only mount later",
       [](SdCardTest& t) { t.write_mounts(card_line("rw,relatime") + "/dev/sda1 /media ext4 ro,errors=remount-ro 0 0\n"); },
       SD_STATUS_MOUNTED},
      {"option named like ro", [](SdCardTest& t) { t.write_mounts(card_line("rw,errors=remount-ro")); },
       SD_STATUS_MOUNTED},
      {"not FAT", [](SdCardTest& t) { t.write_mounts("/dev/mmcblk0p1 /mnt/sdcard ext4 rw 0 0\n"); },
       SD_STATUS_UNMOUNTED},
      {"other mount point", [](SdCardTest& t) { t.write_mounts("/dev/mmcblk0p1 /mnt/sdcard2 vfat rw 0 0\n"); },
       SD_STATUS_UNMOUNTED},
      {"no mount table", [](SdCardTest& t) { std::filesystem::remove(t.host("/proc/mounts")); }, SD_STATUS_NO_TABLE},
  };
  // Every case starts from a present, unmounted card with an empty table, so no mount or table
  // line of the previous case leaks in.
  for (const auto& c : cases) {
    sim_set_card_present(true);
    plat_umount("/mnt/sdcard");
    write_mounts("");
    c.prepare(*this);
    EXPECT_EQ(GetSDCardStatus(), c.state) << c.what;
    // The SDK hook must answer exactly as GetSDCardStatus does.
    EXPECT_EQ(IPC_APP_get_sd_card_status(), c.state) << c.what;
  }
}

// A read-only card is re-mounted on the next cycle; the first cycle that sees
// it mounted reports the card state once.
TEST_F(SdCardTest, WatchRemountsAndReportsOnce) {
  // A read-only mount: present and mounted but not writable, which the first cycle has to repair.
  plat_mount("/dev/mmcblk0p1", "/mnt/sdcard", "vfat", MS_RDONLY, nullptr);
  g_nb.alarmAllowed = 0;
  g_nb.recordAllowed = 0;
  // Only events logged after mark are compared.
  size_t mark = sim_event_count();
  CardDetCycle();
  // The sim's mount event carries no options, so the second event is the plain mount that replaces
  // the read-only one.
  EXPECT_EQ(events("mount", mark),
            (std::vector<std::string>{"umount /mnt/sdcard", "mount /dev/mmcblk0p1 /mnt/sdcard vfat"}));
  // The remounting cycle reports nothing yet.
  EXPECT_TRUE(g_nb.sdReports.empty());
  CardDetCycle();
  CardDetCycle();
  // Two more cycles bring one report: the state is reported on the change to mounted, not on every
  // cycle.
  EXPECT_EQ(g_nb.sdReports, std::vector<int>{SD_STATUS_MOUNTED});
  EXPECT_TRUE(g_sdCard.mounted);
  // Offline: removal unmounts without a report.
  g_nb.online = 0;
  sim_set_card_present(false);
  mark = sim_event_count();
  CardDetCycle();
  EXPECT_EQ(events("mount", mark), std::vector<std::string>{"umount /mnt/sdcard"});
  // There is still only the earlier report, so no SD_STATUS_NO_CARD goes out while offline.
  EXPECT_EQ(g_nb.sdReports, std::vector<int>{SD_STATUS_MOUNTED});
  EXPECT_FALSE(g_sdCard.mounted);
  // A format in progress pauses the watch.
  sim_set_card_present(true);
  // A normal cycle would mount the present, unmounted card. With formatBusy set, no mount event at
  // all may appear.
  g_sdCard.formatBusy = true;
  mark = sim_event_count();
  CardDetCycle();
  EXPECT_TRUE(events("mount", mark).empty());
}

TEST_F(SdCardTest, WatchKeepsMotionMonitoringInStep) {
  struct Case {
    // door goes to gCurrentDoor, and monitoring is the current state that GetMDMsgState returns.
    // switches holds the expected ZuboMDMsgHandle arguments.
    int alarm, record, door, mainState, monitoring;
    std::vector<int> switches;
  };
  // Read together, the cases want monitoring on with a permission allowed, door 0 and main state
  // 0x000 or 0x200, and off otherwise. A switch is made only when the current state differs, and
  // ringing or talking with monitoring off switches nothing.
  const Case cases[] = {
      {0, 0, 0, 0x000, 1, {0}},  // nothing allowed
      {1, 0, 1, 0x200, 1, {0}},  // door 2 selected
      {0, 1, 0, 0x000, 0, {1}},  // door 1 idle
      {1, 0, 0, 0x200, 0, {1}},  // door 1 watched
      {1, 1, 0, 0x100, 0, {}},   // ringing
      {1, 1, 0, 0x300, 0, {}},   // talking
      {1, 1, 1, 0x000, 0, {}},   // door 2, already off
      {1, 1, 0, 0x000, 1, {}},   // already on
  };
  // Mounted once before the loop, so each cycle sees a usable card.
  plat_mount("/dev/mmcblk0p1", "/mnt/sdcard", "vfat", 0, nullptr);
  for (const auto& c : cases) {
    g_nb.alarmAllowed = c.alarm;
    g_nb.recordAllowed = c.record;
    gCurrentDoor = static_cast<uint8_t>(c.door);
    g_nb.mainState = c.mainState;
    g_nb.monitoring = c.monitoring;
    g_nb.mdSwitches.clear();
    CardDetCycle();
    EXPECT_EQ(g_nb.mdSwitches, c.switches) << c.alarm << c.record << c.door << " " << c.mainState;
  }
}

// The card pulled while the encoder thread writes: the recording is closed and
// renamed and the card synced before it is unmounted; no half-named file stays.
TEST_F(SdCardTest, RemovalMidRecordingClosesTheFile) {
  // Fifty frames at 320x240 as separate NAL units, fed round and round by the encoder thread.
  std::vector<Bytes> nals = split_nals(make_annexb(50, 320, 240));
  // nullptr leaves the recorder's free-space hook unset.
  InstallRecorderHooks(nullptr);
  ASSERT_EQ(InitSDCard(), SD_STATUS_MOUNTED);
  // This cycle sees the card mounted and makes the first report, the SD_STATUS_MOUNTED that
  // sdReports starts with below.
  CardDetCycle();
  std::atomic<bool> done{false};
  // Keeps writing frames until done, so the removal and the close race with live writes.
  std::thread encoder([&] {
    while (!done)
      for (const auto& n : nals) feed(n);
  });
  // A start at 10:00:00 and a removal at 10:00:07 give the closed name 100000_100007.mp4: start
  // time, then end time.
  set_clock(2024, 3, 1, 10, 0, 0);
  ASSERT_EQ(MP4RecordStart(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  set_clock(2024, 3, 1, 10, 0, 7);
  sim_set_card_present(false);
  size_t mark = sim_event_count();
  CardDetCycle();
  // The encoder keeps feeding for 50 ms after the close, so writes to a stopped recorder happen
  // too.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  done = true;
  encoder.join();
  EXPECT_EQ(GetMP4RecordState(), 0);
  // The stop countdown is back at 0xFFFF, the value the continuous-recording test treats as no
  // countdown running.
  EXPECT_EQ(g_nb.recordStopTimer, 0xFFFF);
  // The card is synced before it is unmounted.
  EXPECT_EQ(events("mount", mark), (std::vector<std::string>{"sync", "umount /mnt/sdcard"}));
  EXPECT_EQ(g_nb.sdReports, (std::vector<int>{SD_STATUS_MOUNTED, SD_STATUS_NO_CARD}));
  // With /mnt/sdcard unmounted, the files are read from the card's backing folder under the board
  // root.
  std::string day = path("board") + "/.board/sdcard/DVR/20240301";
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(day)) files.push_back(e.path().filename());
  // Exactly one file, under its closed name: no open or half-renamed name is left.
  ASSERT_EQ(files, std::vector<std::string>{"100000_100007.mp4"});
  MP4FileHandle f = MP4Read((day + "/" + files[0]).c_str());
  ASSERT_NE(f, MP4_INVALID_FILE_HANDLE);
  // Track 1 holds samples, so the closed file can be read back.
  EXPECT_GT(MP4GetTrackNumberOfSamples(f, 1), 0u);
  MP4Close(f);
}

// Continuous recording for 140 s, fed faster than real time: the 65 s countdown
// of call control runs on the frames' 10 ms ticks and the analysis thread
// starts the next file at once. Two whole files are closed, the third is open.
TEST_F(SdCardTest, ContinuousRecordingChainsWholeFiles) {
  std::vector<Bytes> nals = split_nals(make_annexb(50, 1280, 720));
  InstallRecorderHooks(nullptr);
  ASSERT_EQ(InitSDCard(), SD_STATUS_MOUNTED);
  // 140 s at 25 frames a second is 3500 frames. Each 40 ms frame is 4 ticks of 10 ms.
  constexpr int kFrames = 140 * 25, kTicksPerFrame = 4;
  size_t next = 0;
  int requests = g_nb.idrRequests;
  set_clock(2024, 3, 1, 10, 0, 0);
  ASSERT_EQ(MP4RecordStart(), 0);
  for (int frame = 0; frame < kFrames;) {
    // When the recorder asks for an IDR, feeding restarts at the stream's first unit.
    if (g_nb.idrRequests != requests) {  // the encoder answers with an IDR
      requests = g_nb.idrRequests;
      next = 0;
    }
    const Bytes& nal = nals[next];
    // The stream repeats once all its units are fed.
    next = (next + 1) % nals.size();
    feed(nal);
    int type = nal[0] & 0x1F;
    // H.264 types 1 and 5 are coded slices. Other units, such as parameter sets, do not count as
    // frames.
    if (type != 1 && type != 5) continue;
    ++frame;
    int ms = frame * 40;
    // The clock moves only on whole seconds. For example, frame 1625 gives 65000 ms, set as minute
    // 1, second 5, that is 10:01:05.
    if (ms % 1000 == 0) set_clock(2024, 3, 1, 10, ms / 60000, ms / 1000 % 60);
    // A 65 s countdown is 6500 ticks, used up after 1625 frames of 4 ticks each. Reaching zero or
    // below stops the file.
    if (g_nb.recordStopTimer != 0xFFFF && (g_nb.recordStopTimer -= kTicksPerFrame) <= 0) MP4RecordStop();
    // As the analysis thread does, the next file starts at once, leaving no gap.
    if (!GetMP4RecordState()) {
      ASSERT_EQ(MP4RecordStart(), 0);
    }
  }
  const std::string day = "/mnt/sdcard/DVR/20240301";
  // Stops at 10:01:05 and 10:02:10 close two files. The 140 s end at 10:02:20, so the third file
  // still has only its start time.
  EXPECT_EQ(names(day), (std::vector<std::string>{"100000_100105.mp4", "100105_100210.mp4", "100210.mp4"}));
  // Closes the third file; only the first two are probed.
  MP4RecordStop();
  for (const char* name : {"100000_100105.mp4", "100105_100210.mp4"}) {
    std::string file = host(day + "/" + name);
    auto info = ffprobe("-show_entries stream=codec_name,width,height,nb_frames,duration", file);
    EXPECT_EQ(info["streams.stream.0.codec_name"], "h264") << name;
    EXPECT_EQ(info["streams.stream.0.width"], "1280") << name;
    EXPECT_EQ(info["streams.stream.0.height"], "720") << name;
    // 1625 frames at 25 a second make the 65.000000 s duration checked next.
    EXPECT_EQ(info["streams.stream.0.nb_frames"], "1625") << name;
    EXPECT_EQ(info["streams.stream.0.duration"], "65.000000") << name;
    // stderr joins stdout, so an empty output with status 0 means ffmpeg decoded the file without
    // any error message.
    CommandResult decode = run_command("ffmpeg -v error -threads 2 -i '" + file + "' -f null - 2>&1");
    EXPECT_EQ(decode.status, 0) << name;
    EXPECT_EQ(decode.out, "") << name;
  }
}

// Formatting stops the recording, empties the card and mounts it again.
TEST_F(SdCardTest, FormatEmptiesTheCard) {
  InstallRecorderHooks(nullptr);
  ASSERT_EQ(InitSDCard(), SD_STATUS_MOUNTED);
  // A recording of an earlier day, which the format must remove.
  make_file("/mnt/sdcard/DVR/20240101/080000_080100.mp4");
  // A recording in progress, which formatting must stop.
  ASSERT_EQ(MP4RecordStart(), 0);
  size_t mark = sim_event_count();
  EXPECT_EQ(IPC_APP_format_sd_card_hook(), 0);
  EXPECT_EQ(GetMP4RecordState(), 0);
  // formatBusy is cleared again, so the watch resumes.
  EXPECT_FALSE(g_sdCard.formatBusy);
  auto mounts = events("mount", mark);
  // Gives the index of the first event with that text, or mounts.size() when it is absent.
  auto at = [&](const std::string& text) { return std::find(mounts.begin(), mounts.end(), text) - mounts.begin(); };
  EXPECT_LT(at("sync"), at("umount /mnt/sdcard"));
  EXPECT_LT(at("umount /mnt/sdcard"), at("mkfs /dev/mmcblk0p1"));
  EXPECT_LT(at("mkfs /dev/mmcblk0p1"), at("mount /dev/mmcblk0p1 /mnt/sdcard vfat"));
  // Together with the checks above, this shows that all four events are present and in order.
  EXPECT_LT(at("mount /dev/mmcblk0p1 /mnt/sdcard vfat"), static_cast<long>(mounts.size()));
  // Nothing is left on the card, not even DVR.
  EXPECT_TRUE(names("/mnt/sdcard").empty());
  EXPECT_EQ(GetSDCardStatus(), SD_STATUS_MOUNTED);
  // Without a card nothing happens.
  sim_set_card_present(false);
  mark = sim_event_count();
  // Without a card, formatting fails with -1 before any mount step.
  EXPECT_EQ(MkfsSDCard(), -1);
  EXPECT_TRUE(events("mount", mark).empty());
}

TEST_F(SdCardTest, UpgradePackageOnlyForThisModel) {
  struct Case {
    const char* text;
    bool upgrade;
  };
  // Only the first case upgrades: an [upgrade] section with CHIP and that DEVICE value. Another
  // DEVICE, no DEVICE, or another section do not upgrade.
  const Case cases[] = {
      {"[upgrade]\nCHIP = MT4172\nDEVICE = MT5083\n", true},
      {"[upgrade]\nCHIP = MT4172\nDEVICE = MT5084\n", false},
      {"[upgrade]\nCHIP = MT4172\n", false},
      {"[other]\nCHIP = MT4172\nDEVICE = MT5083\n", false},
  };
  // Every mount issues mkdir of the mount point; an upgrade adds these commands, in this order.
  const std::vector<std::string> tooling = {"mkdir /mnt/sdcard", "cp /usr/bin/flashcp /dev", "cp /bin/busybox /dev",
                                            "killall -9 Tools", "killall -9 app"};
  for (const auto& c : cases) {
    // Each case mounts afresh, with no /dev/Upgrade left from the previous case.
    plat_umount("/mnt/sdcard");
    std::filesystem::remove(host("/dev/Upgrade"));
    std::string text = c.text;
    // Written to the card's backing folder, so it appears at the card's root once InitSDCard
    // mounts.
    write_file(path("board") + "/.board/sdcard/UPGRADE.txt", Bytes(text.begin(), text.end()));
    size_t mark = sim_event_count();
    EXPECT_EQ(InitSDCard(), SD_STATUS_MOUNTED) << c.text;
    EXPECT_EQ(std::filesystem::exists(host("/dev/Upgrade")), c.upgrade) << c.text;
    EXPECT_EQ(events("cmd", mark),
              c.upgrade ? tooling : std::vector<std::string>{"mkdir /mnt/sdcard"}) << c.text;
  }
  sim_set_card_present(false);
  EXPECT_EQ(InitSDCard(), SD_STATUS_NO_CARD);
}

TEST_F(SdCardTest, StorageHooksOfTheSdk) {
  EXPECT_STREQ(IPC_APP_get_sd_mount_path(), "/mnt/sdcard");
  // Started at 1, so a hook that wrote nothing would fail the checks.
  uint32_t total = 1, used = 1, free = 1;
  sim_set_card_present(false);
  plat_umount("/mnt/sdcard");
  // Without a card, the first set-up cannot mount; the second set-up then mounts.
  ASSERT_NE(InitSDCard(), SD_STATUS_MOUNTED);
  sim_set_card_present(true);
  ASSERT_EQ(InitSDCard(), SD_STATUS_MOUNTED);
  make_file("/mnt/sdcard/DVR/20240101/080000_080100.mp4");
  sim_set_card_size(8ull << 30);
  IPC_APP_get_sd_capacity(&total, &used, &free);
  // Sizes are in KB: 8 << 30 bytes are 8 << 20 KB.
  EXPECT_EQ(total, 8u << 20);
  // The 1 MB file counts 1024 KB, and each of the two folders counts 32 KB.
  EXPECT_EQ(used, 1024u + 2 * 32);  // the file, its day folder and DVR
  EXPECT_EQ(free, total - used);

  struct Mode {
    uint8_t on;
    int32_t mode;
    int expected;
  };
  // Off gives 0 whatever the mode. On gives 1 for mode 0 and 2 for mode 1.
  for (const Mode& m : {Mode{0, 0, 0}, Mode{0, 1, 0}, Mode{1, 0, 1}, Mode{1, 1, 2}}) {
    AlarmSettings.sdRecordOnOff = m.on;
    AlarmSettings.sdRecordMode = m.mode;
    EXPECT_EQ(IPC_APP_get_sd_storage_mode(), m.expected);
  }

  size_t mark = sim_event_count();
  remount_sd_card();  // mounted: nothing to do
  EXPECT_TRUE(events("cmd", mark).empty());
  plat_umount("/mnt/sdcard");
  InitStreamStorage();
  mark = sim_event_count();
  remount_sd_card();
  // Once the card is unmounted, the remount runs these two shell commands and leaves the card
  // mounted.
  EXPECT_EQ(events("cmd", mark),
            (std::vector<std::string>{"umount /dev/mmcblk0p1", "mount -t auto /dev/mmcblk0p1 /mnt/sdcard"}));
  EXPECT_EQ(GetSDCardStatus(), SD_STATUS_MOUNTED);
}

// The watch thread notices a removed card within a few of its 100 ms cycles,
// and ends when the application's threads are stopped.
TEST_F(SdCardTest, WatchThreadUnmountsARemovedCardAndEndsOnStop) {
  ASSERT_EQ(InitSDCard(), SD_STATUS_MOUNTED);
  StartCardDetThread();
  // Waits up to 200 × 10 ms, that is 2 s, for the thread's first cycle to mark the card mounted.
  for (int i = 0; i < 200 && !g_sdCard.mounted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(g_sdCard.mounted);
  size_t mark = sim_event_count();
  sim_set_card_present(false);
  // Waits up to 2000 ms for the unmount logged after mark; a negative result means it never came.
  EXPECT_GE(sim_wait_event("mount", "umount /mnt/sdcard", 2000, mark), 0);
  // Exactly one watch thread runs before the stop.
  ASSERT_EQ(zubo_test::ThreadsNamed("CardDetThread"), 1);
  StopAppThreads();
  // Its function has returned; the thread itself ends a moment later.
  EXPECT_TRUE(zubo_test::wait_for([] { return zubo_test::ThreadsNamed("CardDetThread") == 0; }));
}

}  // namespace
