/*
 * Checks the platform's system calls on the simulated board: reboot exits the process with a fixed
 * status, the clock is an offset kept inside the process, mount and umount give kernel-like errors
 * and rewrite /proc/mounts, the card hides the mount point's own files while mounted, statfs
 * reports the simulated card's size, and sync is logged.
 */
#include "platform/system.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>

#include "platform/sim.h"
#include "tests/platform/board_fixture.h"

namespace {

using SystemTest = BoardTest;

TEST_F(SystemTest, RebootIsRecordedAndEndsTheProcess) {
  // EXPECT_EXIT runs the call in a child; the parent still reads the child's "reboot" entry from
  // the shared log.
  EXPECT_EXIT(plat_reboot(), ::testing::ExitedWithCode(PLAT_REBOOT_EXIT_STATUS), "");
  EXPECT_EQ(events("reboot"), std::vector<std::string>{"reboot"});
}

TEST_F(SystemTest, ClockIsAnOffsetInsideTheProcess) {
  timeval set{978307200, 250000};  // 2001-01-01
  ASSERT_EQ(plat_settimeofday(&set), 0);
  timeval now{};
  ASSERT_EQ(plat_gettimeofday(&now), 0);
  // Two seconds of tolerance cover the time that passes between setting and reading.
  EXPECT_NEAR(double(now.tv_sec), 978307200.0, 2.0);
  EXPECT_NEAR(double(plat_time(nullptr)), 978307200.0, 2.0);
  EXPECT_GT(time(nullptr), 1600000000);  // the host's clock is untouched
  EXPECT_EQ(events("clock"), std::vector<std::string>{"set 978307200.250000"});
  // A microsecond field of 1000000 is out of range and fails with EINVAL.
  timeval bad{0, 1000000};
  EXPECT_EQ(plat_settimeofday(&bad), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(plat_settimeofday(nullptr), -1);
}

TEST_F(SystemTest, MountTableRefusesWhatTheKernelRefuses) {
  std::filesystem::create_directories(root + "/mnt/sdcard");
  struct Case {
    const char* source;
    const char* target;
    const char* type;
    unsigned long flags;
    int err;  // 0: mounted
  };
  // Order matters: the fourth case mounts the card read-only, so the fifth, at the same target,
  // fails with EBUSY.
  const Case cases[] = {
      {"/dev/mmcblk0p1", "/mnt/nodir", "vfat", 0, ENOENT},
      {"/dev/mmcblk9", "/mnt/sdcard", "vfat", 0, ENOENT},
      {"/dev/mmcblk0p1", "/mnt/sdcard", "ext4", 0, EINVAL},
      {"/dev/mmcblk0p1", "/mnt/sdcard", "vfat", MS_RDONLY, 0},
      {"/dev/mmcblk0p1", "/mnt/sdcard", "vfat", 0, EBUSY},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(plat_mount(c.source, c.target, c.type, c.flags, nullptr), c.err ? -1 : 0) << c.target;
    if (c.err) {
      EXPECT_EQ(errno, c.err) << c.source << " " << c.type;
    }
  }
  EXPECT_EQ(read("/proc/mounts"),
            "rootfs / rootfs rw 0 0\n/dev/mmcblk0p1 /mnt/sdcard vfat ro,relatime 0 0\n");
  EXPECT_EQ(plat_umount("/mnt/sdcard"), 0);
  // Unmounting a target that is no longer mounted fails with EINVAL.
  EXPECT_EQ(plat_umount("/mnt/sdcard"), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(read("/proc/mounts"), "rootfs / rootfs rw 0 0\n");
}

TEST_F(SystemTest, MountedCardCoversTheMountPoint) {
  write("/mnt/sdcard/left.txt", "mount point's own file");
  ASSERT_EQ(plat_mount("/dev/mmcblk0p1", "/mnt/sdcard", "vfat", 0, nullptr), 0);
  EXPECT_FALSE(std::filesystem::exists(root + "/mnt/sdcard/left.txt"));
  write("/mnt/sdcard/DCIM/a.jpg", "jpeg");
  ASSERT_EQ(plat_umount("/mnt/sdcard"), 0);
  EXPECT_EQ(read("/mnt/sdcard/left.txt"), "mount point's own file");
  EXPECT_FALSE(std::filesystem::exists(root + "/mnt/sdcard/DCIM"));
  // The whole device with type "auto" mounts the same card contents written through the partition.
  ASSERT_EQ(plat_mount("/dev/mmcblk0", "/mnt/sdcard", "auto", 0, nullptr), 0);
  EXPECT_EQ(read("/mnt/sdcard/DCIM/a.jpg"), "jpeg");
}

TEST_F(SystemTest, StatfsOfTheCardCountsItsFiles) {
  sim_set_card_size(64ull << 20);
  std::filesystem::create_directories(root + "/mnt/sdcard");
  ASSERT_EQ(plat_mount("/dev/mmcblk0p1", "/mnt/sdcard", "vfat", 0, nullptr), 0);
  struct statfs before{}, after{};
  ASSERT_EQ(plat_statfs("/mnt/sdcard", &before), 0);
  EXPECT_EQ(uint64_t(before.f_blocks) * before.f_bsize, 64ull << 20);
  write("/mnt/sdcard/DCIM/a.jpg", std::string(1 << 20, 'x'));
  ASSERT_EQ(plat_statfs("/mnt/sdcard/DCIM", &after), 0);
  uint64_t freed = uint64_t(before.f_bavail - after.f_bavail) * after.f_bsize;
  EXPECT_GE(freed, 1ull << 20);
  // Allows up to 3 × 32768 bytes of allocation beyond the 1 MiB file.
  EXPECT_LE(freed, (1ull << 20) + 3 * 32768);
  struct statfs host{};
  // A path outside the card is answered by the host, whose type must differ from the card's.
  EXPECT_EQ(plat_statfs("/", &host), 0);
  EXPECT_NE(host.f_type, 0x4d44);
  EXPECT_EQ(plat_statfs("/no/such/dir", &host), -1);
}

TEST_F(SystemTest, SyncIsRecorded) {
  plat_sync();
  EXPECT_EQ(events("mount"), std::vector<std::string>{"sync"});
}

}  // namespace
