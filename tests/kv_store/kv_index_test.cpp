// Damaged indexes: a data file whose records do not fit its data area opens from
// the backup, and nothing is written from such an index.
#include <algorithm>

#include "tests/kv_store/kv_fixture.h"

namespace {

constexpr uint32_t kRecSize = 84;  // reserved for a value of up to 16 encrypted bytes

struct IndexDamage {
  const char* name;
  void (*edit)(KvHeaderRegion&);
  bool forge_crc;
};

const IndexDamage kDamages[] = {
    {"size past the end of the file", [](KvHeaderRegion& r) { r.rec[1].size = 1u << 20; }, true},
    {"size below the data length", [](KvHeaderRegion& r) { r.rec[0].size = r.rec[0].datalen - 1u; }, true},
    {"start inside the header",
     [](KvHeaderRegion& r) {
       r.rec[1].valid = 0;
       r.rec[1].start = 1000;
     },
     true},
    {"start and size wrap 32 bits",
     [](KvHeaderRegion& r) {
       r.rec[1].valid = 0;
       r.rec[1].start = 0xFFFFFF00u;
       r.rec[1].size = 0x200;
     },
     true},
    {"two live records share an area",
     [](KvHeaderRegion& r) {
       const KvIndexRecord b = r.rec[1];
       r.rec[1] = r.rec[0];
       std::memcpy(r.rec[1].key, b.key, sizeof b.key);
     },
     true},
    {"a free record over a live one",
     [](KvHeaderRegion& r) {
       r.rec[1].valid = 0;
       r.rec[1].start = r.rec[0].start + 8;
     },
     true},
    {"more records than the index holds",
     [](KvHeaderRegion& r) {
       r.hd.mag_rec_max = KV_REC_MAX + 1;
       r.hd.mag_rec_cnt = KV_REC_MAX + 1;
     },
     false},
    // One flipped bit, no CRC forged: the oldest format has no header CRC.
    {"version 2 -> 0", [](KvHeaderRegion& r) { r.hd.version = 0; }, false},
    {"header size -> 2048", [](KvHeaderRegion& r) { r.hd.data_hd_size = KV_V0_HD_SIZE; }, false},
};

TEST_F(KvDamageTest, DamagedIndexOpensFromTheBackupAndWritesGoOnSafely) {
  const auto good = bytes_of("zubo_user.db");
  const auto bak = bytes_of("zubo_user.db_bak");
  for (const IndexDamage& d : kDamages) {
    SCOPED_TRACE(d.name);
    write_bytes("zubo_user.db", good);
    write_bytes("zubo_user.db_bak", bak);
    edit_header(d.edit, d.forge_crc);
    ASSERT_EQ(open_store(), 0);
    EXPECT_EQ(get("a"), "first");
    EXPECT_EQ(get("b"), std::nullopt);  // newer than the backup
    EXPECT_EQ(bytes_of("zubo_user.db"), bak);  // restored, and nothing written from the damaged index
    ASSERT_EQ(put("c", "written-after"), 0);
    EXPECT_EQ(get("c"), "written-after");
    EXPECT_EQ(get("a"), "first");
    reopen();
    EXPECT_EQ(get("c"), "written-after");
    EXPECT_EQ(get("a"), "first");
    EXPECT_EQ(reader_view(), (std::map<std::string, std::string>{{"a", "first"}, {"c", "written-after"}}));
    simplekv_deinit();
  }
}

TEST_F(KvDamageTest, DamagedIndexWithoutBackupGivesAnEmptyStore) {
  std::filesystem::remove(file("zubo_user.db_bak"));
  edit_header([](KvHeaderRegion& r) { r.rec[1].size = 64u << 20; });
  ASSERT_EQ(open_store(), 0);
  EXPECT_EQ(get("a"), std::nullopt);
  EXPECT_EQ(bytes_of("zubo_user.db").size(), KV_DATA_HD_SIZE);
  ASSERT_EQ(put("a", "again"), 0);
  EXPECT_EQ(get("a"), "again");
  EXPECT_LT(bytes_of("zubo_user.db").size(), KV_DATA_HD_SIZE + 2 * kRecSize);
}

// Records need not lie in index order: a new one goes behind the highest end.
TEST_F(KvDamageTest, NewRecordGoesBehindTheHighestEndOfAllRecords) {
  auto bytes = bytes_of("zubo_user.db");
  KvHeaderRegion r = header_of();
  ASSERT_EQ(r.rec[0].start + r.rec[0].size, r.rec[1].start);
  std::swap_ranges(bytes.begin() + r.rec[0].start, bytes.begin() + r.rec[1].start, bytes.begin() + r.rec[1].start);
  std::swap(r.rec[0].start, r.rec[1].start);
  r.hd.crc32 = kv_header_crc(r);
  std::memcpy(bytes.data(), &r, sizeof r);
  write_bytes("zubo_user.db", bytes);

  ASSERT_EQ(open_store(), 0);
  ASSERT_EQ(get("a"), "first");
  ASSERT_EQ(get("b"), "second");
  ASSERT_EQ(put("c", "third"), 0);
  EXPECT_EQ(header_of().rec[2].start, KV_DATA_HD_SIZE + 2 * kRecSize);
  const std::map<std::string, std::string> want = {{"a", "first"}, {"b", "second"}, {"c", "third"}};
  for (const auto& [key, value] : want) EXPECT_EQ(get(key), value) << key;
  reopen();
  for (const auto& [key, value] : want) EXPECT_EQ(get(key), value) << key;
  EXPECT_EQ(reader_view(), want);
}

}  // namespace
