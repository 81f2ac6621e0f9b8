/*
 * Builds store files in the two older formats byte by byte, writes them as zubo_user.db, opens the
 * store and checks the result. `old_store` lays out a header region followed by back-to-back data
 * areas. `expect_upgraded` is the shared check: the header is version 2 with a 28700-byte region,
 * the valid keys read back, the invalid ones are gone, no old clear text is left anywhere in the
 * file, and the reader view matches. Further tests cover the moved and erased areas, the shift of
 * version 0 data, an unknown version, and damaged version 0 indexes with and without a
 * `zubo_user.db_bak` backup.
 */
#include <algorithm>

#include "tests/kv_store/kv_fixture.h"

namespace {

struct OldRow {
  const char* key;
  std::string value;  // stored in the clear, as the old formats did
  uint32_t reserve;   // bytes reserved for it
  // An invalid row still gets its bytes written, so the upgrade must erase them; after opening,
  // `get` must find nothing for it.
  bool valid;
};

// A data file of an older format: version 1 (28700-byte header region) or version
// 0 (2048-byte region, record starts counted in that layout).
std::vector<uint8_t> old_store(uint32_t version, uint32_t hd_size, const std::vector<OldRow>& rows) {
  // Zero-initialised, so index entries past `rows.size()` stay all zero.
  KvHeaderRegion region{};
  region.hd = {0, version, 7, hd_size, KV_MAGIC, KV_REC_MAX, static_cast<uint32_t>(rows.size())};
  std::vector<uint8_t> data;
  // Each area starts where the previous one ended. For version 1 with kRows the starts are 28700,
  // 28820, 28860, 28870 and 28950.
  uint32_t start = hd_size;
  for (size_t i = 0; i < rows.size(); ++i) {
    KvIndexRecord& r = region.rec[i];
    r.valid = rows[i].valid ? 1 : 0;
    std::strcpy(r.key, rows[i].key);
    r.size = rows[i].reserve;
    r.start = start;
    r.datalen = static_cast<uint16_t>(rows[i].value.size());
    // The CRC covers the clear value's bytes, since the old formats kept values unencrypted.
    r.crc32 = crc32_checksum(reinterpret_cast<const uint8_t*>(rows[i].value.data()), r.datalen);
    std::string area = rows[i].value;
    // The value is padded with zeros up to its reserve. In kRows, gw_wsm (10 of 10 bytes) and gone
    // (15 of 15) fill their areas exactly.
    area.resize(r.size, '\0');
    data.insert(data.end(), area.begin(), area.end());
    start += r.size;
  }
  // The header CRC is computed only after every index entry is filled in.
  region.hd.crc32 = kv_header_crc(region);
  // Only the first `hd_size` bytes of the struct go to the file, so a version 0 file holds just
  // 2048 bytes of it before the data.
  std::vector<uint8_t> file(reinterpret_cast<uint8_t*>(&region), reinterpret_cast<uint8_t*>(&region) + hd_size);
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

const std::vector<OldRow> kRows = {
    {"gw_bi", "{\"uuid\":\"u-123\",\"auth_key\":\"clear-in-old-file\"}", 120, true},
    {"stale", "old-secret-left-behind", 40, false},
    {"gw_wsm", "{\"stat\":2}", 10, true},  // no room for its encrypted form: moves
    {"gw_ai", "{\"key\":\"k\"}", 80, true},
    {"gone", "tiny-old-secret", 15, false},  // too small for any new value
};

// The four searched strings include ones from invalid rows, so the check fails unless the upgrade
// also erases areas that hold no live key.
void expect_upgraded(KvStoreTest& t) {
  const KvHeaderRegion r = t.header_of();
  EXPECT_EQ(r.hd.version, 2u);
  EXPECT_EQ(r.hd.data_hd_size, 28700u);
  for (const OldRow& row : kRows) {
    EXPECT_EQ(t.get(row.key), row.valid ? std::optional(row.value) : std::nullopt) << row.key;
  }
  const auto file = t.bytes_of("zubo_user.db");
  for (const char* clear : {"clear-in-old-file", "old-secret-left-behind", "\"stat\":2", "tiny-old-secret"}) {
    EXPECT_EQ(std::search(file.begin(), file.end(), clear, clear + std::strlen(clear)), file.end()) << clear;
  }
  std::map<std::string, std::string> expected;
  for (const OldRow& row : kRows) {
    if (row.valid) expected[row.key] = row.value;
  }
  EXPECT_EQ(t.reader_view(), expected);
}

TEST_F(KvStoreTest, Version1StoreIsEncryptedOnOpening) {
  write_bytes("zubo_user.db", old_store(1, 28700, kRows));
  ASSERT_EQ(open_store(), 0);
  expect_upgraded(*this);
  // gw_wsm moved into the first free area that fits: the old invalid one, erased
  // with 'X' before; its own too-small area is then wiped.
  const KvHeaderRegion r = header_of();
  EXPECT_EQ(r.hd.mag_rec_cnt, 5u);
  // rec[1] was the invalid 40-byte "stale" area. It is the first free area large enough for
  // gw_wsm's encrypted value; the 15-byte "gone" area comes later in the index.
  EXPECT_STREQ(r.rec[1].key, "gw_wsm");
  EXPECT_NE(r.rec[2].valid, 1u);
  const auto file = bytes_of("zubo_user.db");
  // Everything after the encrypted value up to the end of the 40-byte area is zero, so no byte of
  // the old secret survives.
  EXPECT_TRUE(std::all_of(file.begin() + r.rec[1].start + r.rec[1].datalen, file.begin() + r.rec[1].start + 40,
                          [](uint8_t b) { return b == 0; }));
  // gw_wsm's former 10-byte area, now invalid, is zeroed rather than filled with 'X'.
  EXPECT_TRUE(std::all_of(file.begin() + r.rec[2].start, file.begin() + r.rec[2].start + 10,
                          [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(file.begin() + r.rec[4].start, file.begin() + r.rec[4].start + 15,
                          [](uint8_t b) { return b == 0x58; }));  // an invalid area is erased with 'X'
  // After reopening the same checks hold, so the upgrade was written out and a second open leaves
  // it intact.
  reopen();
  expect_upgraded(*this);
}

TEST_F(KvStoreTest, Version0StoreMovesItsDataBehindTheNewHeader) {
  write_bytes("zubo_user.db", old_store(0, 2048, kRows));
  ASSERT_EQ(open_store(), 0);
  expect_upgraded(*this);
  const KvHeaderRegion r = header_of();
  // The header region grew from 2048 to 28700 bytes, so the first data area now begins right after
  // it.
  EXPECT_EQ(r.rec[0].start, 28700u);
  // gw_ai keeps its place after the 120-, 40- and 10-byte areas: 28700 + 170 = 28870, where it was
  // 2048 + 170 = 2218 in the old file.
  EXPECT_EQ(r.rec[3].start, 28700u + 120 + 40 + 10);
}

TEST_F(KvStoreTest, UnknownVersionWithoutBackupGivesAnEmptyStore) {
  auto file = old_store(1, 28700, kRows);
  // Byte 4 is in the version field, which becomes 3. The header CRC is not recomputed.
  file[4] = 3;
  write_bytes("zubo_user.db", file);
  ASSERT_EQ(open_store(), 0);
  // With no backup the store opens, with an empty index instead of failing.
  EXPECT_EQ(header_of().hd.mag_rec_cnt, 0u);
  EXPECT_EQ(get("gw_bi"), std::nullopt);
}

// The oldest format has no header CRC: its index is checked before anything is
// written from it, and a file is taken for it only with version 0, the 2048-byte
// header and the magic.
struct OldIndexDamage {
  const char* name;
  void (*edit)(KvHeaderRegion&);
};

// Each edit breaks exactly one rule of the version 0 index, on free and live records alike.
const OldIndexDamage kOldDamages[] = {
    {"no magic", [](KvHeaderRegion& r) { r.hd.magic = 0; }},
    {"version 1 with the old header size", [](KvHeaderRegion& r) { r.hd.version = 1; }},
    {"free record starts inside the old header", [](KvHeaderRegion& r) { r.rec[1].start = 100; }},
    {"free record runs 8 MiB past the end", [](KvHeaderRegion& r) { r.rec[4].size = 8u << 20; }},
    {"live record wraps 32 bits",
     [](KvHeaderRegion& r) {
       // Here start + size is 0x1_00000FF0, which in 32 bits is 0xFF0, an end far below the start.
       r.rec[0].start = 0xFFFFFFF0u;
       r.rec[0].size = 0x1000;
     }},
    {"live records share an area", [](KvHeaderRegion& r) { r.rec[3].start = r.rec[0].start; }},
};

TEST_F(KvStoreTest, DamagedVersion0IndexOpensFromTheBackup) {
  // The backup carries one extra row, "from_bak", so a successful read shows the data came from
  // the backup.
  std::vector<OldRow> bak_rows = kRows;
  bak_rows.push_back({"from_bak", "yes", 40, true});
  std::map<std::string, std::string> want = {{"from_bak", "yes"}};
  for (const OldRow& row : kRows) {
    if (row.valid) want[row.key] = row.value;
  }
  for (const OldIndexDamage& d : kOldDamages) {
    SCOPED_TRACE(d.name);
    auto data = old_store(0, KV_V0_HD_SIZE, kRows);
    KvHeaderRegion region{};
    // The header is copied out, edited as a struct and copied back; the struct's bytes past 2048
    // stay zero.
    std::memcpy(&region, data.data(), KV_V0_HD_SIZE);
    d.edit(region);
    std::memcpy(data.data(), &region, KV_V0_HD_SIZE);
    write_bytes("zubo_user.db", data);
    write_bytes("zubo_user.db_bak", old_store(0, KV_V0_HD_SIZE, bak_rows));
    ASSERT_EQ(open_store(), 0);
    for (const auto& [key, value] : want) EXPECT_EQ(get(key), value) << key;
    // The store grows to no size taken from a damaged entry, such as the 8 MiB one.
    EXPECT_LT(bytes_of("zubo_user.db").size(), 64u * 1024);
    EXPECT_EQ(reader_view(), want);
    // Closing the store lets the next case open its own pair of files.
    simplekv_deinit();
  }
}

TEST_F(KvStoreTest, DamagedVersion0IndexWithoutBackupGivesAnEmptyStore) {
  auto data = old_store(0, KV_V0_HD_SIZE, kRows);
  KvHeaderRegion region{};
  std::memcpy(&region, data.data(), KV_V0_HD_SIZE);
  region.rec[4].size = 8u << 20;
  std::memcpy(data.data(), &region, KV_V0_HD_SIZE);
  write_bytes("zubo_user.db", data);
  ASSERT_EQ(open_store(), 0);
  EXPECT_EQ(get("gw_bi"), std::nullopt);
  // The file is just a new header region with no data area.
  EXPECT_EQ(bytes_of("zubo_user.db").size(), KV_DATA_HD_SIZE);
}

}  // namespace
