/*
 * Exercises the encrypted key-value store through the KvStoreTest and KvDamageTest fixtures, both
 * as the simplekv calls and as the kvs front end. Each test opens a store under a temporary root,
 * writes and reads through it, then inspects the data file zubo_user.db, its backup
 * zubo_user.db_bak and the key file zubo_enckey.db byte by byte: header fields, record placement,
 * zeroed areas and permissions. Backup timing is driven by moving the process clock offset with
 * advance_secs, while real sleeps let the store's timer run. Damage tests flip bytes in the files
 * and reopen to see what the store falls back to. A separate Python reader and the kvtool binary
 * cross-check that other programs see the same contents.
 */
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "tests/kv_store/kv_fixture.h"
#include "tests/support/tree_paths.h"
#include "zubo_adapter/uni_error.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/kv_storage.h"

namespace {

// True when the len bytes from start all equal value; there is no bounds check, so start + len
// must lie within file.
bool all_bytes(const std::vector<uint8_t>& file, uint32_t start, uint32_t len, uint8_t value) {
  return std::all_of(file.begin() + start, file.begin() + start + len, [&](uint8_t b) { return b == value; });
}

// Searches the raw file bytes for text, so a plain-text value stored unencrypted would be found.
bool contains(const std::vector<uint8_t>& file, const std::string& text) {
  return std::search(file.begin(), file.end(), text.begin(), text.end()) != file.end();
}

TEST_F(KvStoreTest, NewStoreHasAnEmptyHeaderAndAPrivateKeyFile) {
  ASSERT_EQ(open_store(), 0);
  const KvHeaderRegion r = header_of();
  EXPECT_EQ(r.hd.version, 2u);
  EXPECT_EQ(r.hd.data_hd_size, 28700u);
  EXPECT_EQ(r.hd.magic, 0x55AA55AAu);
  EXPECT_EQ(r.hd.mag_rec_max, 512u);
  EXPECT_EQ(r.hd.mag_rec_cnt, 0u);
  EXPECT_EQ(r.hd.crc32, kv_header_crc(r));
  // A new file is just the header region, with no record areas behind it.
  EXPECT_EQ(bytes_of("zubo_user.db").size(), 28700u);
  struct stat st;
  ASSERT_EQ(stat(file("zubo_enckey.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 16);
  // A new key is random, not the one passed in.
  uint8_t passed_in_file[16];
  // Turns the passed key into the bytes the key file would hold had that key been kept, so the
  // comparison shows the file holds some other key.
  kv_permute_key(kPassedKey, passed_in_file);
  EXPECT_NE(bytes_of("zubo_enckey.db"), std::vector<uint8_t>(passed_in_file, passed_in_file + 16));
}

TEST_F(KvStoreTest, PutGetOverwriteInPlaceMoveAndDelete) {
  ASSERT_EQ(open_store(), 0);
  ASSERT_EQ(put("gw_bi", std::string(10, 'a')), 0);
  KvIndexRecord r0 = header_of().rec[0];
  EXPECT_EQ(r0.datalen, 16);  // 10 bytes padded to one block
  // A record's area is its padded length plus 68 bytes: 16 + 68 = 84 here, and 96 + 68 = 164 after
  // the move below.
  EXPECT_EQ(r0.size, 84u);
  EXPECT_EQ(r0.start, 28700u);
  EXPECT_EQ(get("gw_bi"), std::string(10, 'a'));

  // An overwrite stays in place while the new padded length fits the area: 64 ≤ 84 stays, while 96
  // > 84 below moves.
  ASSERT_EQ(put("gw_bi", std::string(60, 'b')), 0);  // 64 encrypted bytes fit the 84 reserved
  r0 = header_of().rec[0];
  EXPECT_EQ(header_of().hd.mag_rec_cnt, 1u);
  EXPECT_EQ(r0.datalen, 64);
  EXPECT_EQ(r0.start, 28700u);
  EXPECT_TRUE(all_bytes(bytes_of("zubo_user.db"), 28700 + 64, 20, 0));  // rest of the area zeroed
  EXPECT_EQ(get("gw_bi"), std::string(60, 'b'));

  // Padding always adds at least one byte up to a multiple of 16: 10 → 16, 60 → 64, 90 → 96.
  ASSERT_EQ(put("gw_bi", std::string(90, 'c')), 0);  // 96 bytes: a new record, the old area freed and wiped
  const KvHeaderRegion moved = header_of();
  // The count still covers the freed record 0, so it counts index slots used, not live keys.
  EXPECT_EQ(moved.hd.mag_rec_cnt, 2u);
  EXPECT_NE(moved.rec[0].valid, 1u);
  EXPECT_EQ(moved.rec[1].valid, 1u);
  // The moved record goes right behind the old area, at 28700 + 84.
  EXPECT_EQ(moved.rec[1].start, 28700u + 84);
  EXPECT_EQ(moved.rec[1].size, 96u + 68);
  EXPECT_TRUE(all_bytes(bytes_of("zubo_user.db"), 28700, 84, 0));
  EXPECT_EQ(get("gw_bi"), std::string(90, 'c'));

  ASSERT_EQ(put("gw_wsm", "short"), 0);  // reuses the freed record 0
  EXPECT_EQ(header_of().rec[0].valid, 1u);
  EXPECT_STREQ(header_of().rec[0].key, "gw_wsm");

  ASSERT_EQ(simplekv_delete("gw_bi"), 0);
  EXPECT_EQ(get("gw_bi"), std::nullopt);
  // Deleting zeroes the whole area of the record, size included, not just its data.
  EXPECT_TRUE(all_bytes(bytes_of("zubo_user.db"), moved.rec[1].start, moved.rec[1].size, 0));
  EXPECT_EQ(simplekv_delete("gw_bi"), 0);  // nothing left to delete is not an error

  // Reopening reads the index back from the file, showing the reuse and the delete were written
  // out.
  reopen();
  EXPECT_EQ(get("gw_wsm"), "short");
  EXPECT_EQ(get("gw_bi"), std::nullopt);
}

TEST_F(KvStoreTest, ValuesAreStoredEncrypted) {
  ASSERT_EQ(open_store(), 0);
  const std::string secret = "{\"auth_key\":\"plain-text-never-on-disk\"}";
  ASSERT_EQ(put("gw_bi", secret), 0);
  EXPECT_FALSE(contains(bytes_of("zubo_user.db"), "plain-text-never-on-disk"));
  EXPECT_EQ(get("gw_bi"), secret);
}

TEST_F(KvStoreTest, ArgumentLimits) {
  ASSERT_EQ(open_store(), 0);
  // Keys of up to 32 characters are accepted; longer ones give -2 and a null key -1.
  const std::string key32(32, 'k'), key33(33, 'k');
  EXPECT_EQ(put(key32, "v"), 0);
  EXPECT_EQ(get(key32), "v");
  EXPECT_EQ(put(key33, "v"), -2);
  EXPECT_EQ(put(std::string(1000, 'k'), "v"), -2);
  EXPECT_EQ(simplekv_write(nullptr, reinterpret_cast<const uint8_t*>("v"), 1), -1);
  // datalen is 16 bits: 65519 bytes pad to 65520, 65520 bytes would need 65536.
  EXPECT_EQ(put("big", std::string(65519, 'x')), 0);
  EXPECT_EQ(get("big")->size(), 65519u);
  // 65520 bytes would pad to 65536, one more than 16 bits can hold, so the write is refused.
  EXPECT_EQ(put("bigger", std::string(65520, 'x')), -1);
  // A second init while the store is open returns 0 and leaves it open.
  EXPECT_EQ(simplekv_init(kStorePath, kPassedKey, 16), 0);  // already open
  simplekv_deinit();
  // A key length other than 16, or a null key, gives -8; an overlong path gives -1.
  EXPECT_EQ(simplekv_init(kStorePath, kPassedKey, 15), -8);
  EXPECT_EQ(simplekv_init(kStorePath, nullptr, 16), -8);
  EXPECT_EQ(simplekv_init(("/" + std::string(111, 'p') + "/").c_str(), kPassedKey, 16), -1);
  // After deinit, writes return -3 and reads fail.
  EXPECT_EQ(put("k", "v"), -3);  // not open
  EXPECT_EQ(get("k"), std::nullopt);
}

TEST_F(KvStoreTest, The513thKeyFindsNoSpace) {
  ASSERT_EQ(open_store(), 0);
  // Fills every one of the 512 index slots that mag_rec_max allows.
  for (int i = 0; i < 512; ++i) ASSERT_EQ(put("key" + std::to_string(i), "v"), 0) << i;
  // Routes the log to a temporary file so the store's message about the full index can be read
  // back.
  ASSERT_EQ(uni_log_create_manage(LOG_LEVEL_DEBUG, 1024, [](const char*) {}), 0);
  FILE* log = std::tmpfile();
  ASSERT_EQ(uni_log_set_usr_file(log), 0);
  EXPECT_EQ(put("key512", "v"), KV_NO_SPACE);
  std::rewind(log);
  std::string lines;
  for (char buf[1024]; std::fgets(buf, sizeof buf, log);) lines += buf;
  uni_log_release();
  std::fclose(log);
  EXPECT_NE(lines.find("No Available Space 512 512!!"), std::string::npos);
  EXPECT_NE(lines.find("mag_rec_cnt:512"), std::string::npos);  // the status dump
  EXPECT_EQ(get("key511"), "v");
  ASSERT_EQ(simplekv_delete("key7"), 0);
  // Deleting key7 frees slot 7, which the next key takes, so the count stays at 512.
  EXPECT_EQ(put("key512", "v2"), 0);  // a freed record is reused
  EXPECT_EQ(header_of().hd.mag_rec_cnt, 512u);
  EXPECT_STREQ(header_of().rec[7].key, "key512");
}

TEST_F(KvStoreTest, FrontEndPrefixReadsVisitMatchesInRecordOrder) {
  ASSERT_EQ(kvs_init(kStorePath, kPassedKey, 16), 0);
  const std::pair<const char*, const char*> rows[] = {
      {"ddi-One", "1"}, {"other", "x"}, {"DDI-two", "2"}, {"ddi-three", "3"}};
  for (const auto& [k, v] : rows) ASSERT_EQ(put(k, v), 0);
  int index = 0;
  for (const char* expected : {"1", "2", "3"}) {
    uint8_t* data = nullptr;
    uint32_t len = 0;
    // Prefix matching ignores case, so "DDI-two" is found; index is carried between calls as the
    // position to continue from.
    ASSERT_EQ(kvs_fuzz_read("ddi-", &index, &data, &len), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), len), expected);
    EXPECT_EQ(kvs_free_data(data), 0);
  }
  // After the three matches in records 0, 2 and 3, index stands at 3 and the next search finds
  // nothing.
  EXPECT_EQ(index, 3);
  uint8_t* data = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(kvs_fuzz_read("ddi-", &index, &data, &len), UNI_KVS_KEY_NOT_FOUND);
  EXPECT_EQ(kvs_read("absent", &data, &len), UNI_KVS_KEY_NOT_FOUND);
  // Freeing a null pointer is reported as -2.
  EXPECT_EQ(kvs_free_data(nullptr), -2);

  // The prefix delete ignores case too, removing all three matching keys and leaving "other".
  ASSERT_EQ(kvs_fuzz_delete("DDI-"), 0);
  index = 0;
  EXPECT_EQ(kvs_fuzz_read("ddi-", &index, &data, &len), UNI_KVS_KEY_NOT_FOUND);
  EXPECT_EQ(get("other"), "x");
  EXPECT_EQ(kvs_deinit(), 0);
}

TEST_F(KvStoreTest, FrontEndSkipsWritesThatChangeNothing) {
  ASSERT_EQ(kvs_init(kStorePath, kPassedKey, 16), 0);
  const auto value = reinterpret_cast<const uint8_t*>("same");
  ASSERT_EQ(kvs_write("gw_ai", value, 4), 0);
  const uint32_t count = header_of().hd.wr_count;
  ASSERT_EQ(kvs_write("gw_ai", value, 4), 0);
  // Writing the same four bytes again leaves the header's write count unchanged.
  EXPECT_EQ(header_of().hd.wr_count, count);
  // Three bytes of the same value differ from the stored four, so this write counts.
  ASSERT_EQ(kvs_write("gw_ai", value, 3), 0);
  EXPECT_EQ(header_of().hd.wr_count, count + 1);
  kvs_deinit();
}

TEST_F(KvStoreTest, FrontEndServesConcurrentWriters) {
  ASSERT_EQ(kvs_init(kStorePath, kPassedKey, 16), 0);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 10; ++i) {
        // Each thread has its own three keys, so the last value of each is fixed however the
        // threads interleave.
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i % 3);
        const std::string value = key + "#" + std::to_string(i);
        kvs_write(key.c_str(), reinterpret_cast<const uint8_t*>(value.data()), static_cast<uint32_t>(value.size()));
      }
    });
  }
  for (auto& w : writers) w.join();
  std::map<std::string, std::string> expected;
  for (int t = 0; t < 4; ++t) {
    // The last writes are i = 9 for residue 0, 7 for 1 and 8 for 2.
    for (int i = 7; i < 10; ++i) {  // the last value written to each key
      const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i % 3);
      expected[key] = key + "#" + std::to_string(i);
    }
  }
  for (const auto& [key, value] : expected) EXPECT_EQ(get(key), value) << key;
  // The Python reader must agree too, so concurrent writes left the file consistent.
  EXPECT_EQ(reader_view(), expected);
  kvs_deinit();
}

TEST_F(KvStoreTest, BackupIsTakenAtOnceThenAtMostOnceAMinuteThenByTheTimer) {
  ASSERT_EQ(open_store(), 0);
  ASSERT_EQ(put("a", "1"), 0);  // backup of the empty store, taken before the change
  // The first change backs up the store as it was, empty.
  EXPECT_EQ(reader_view("zubo_user.db_bak"), (std::map<std::string, std::string>{}));
  advance_secs(61);
  ASSERT_EQ(put("b", "2"), 0);  // a minute later: backed up again first
  EXPECT_EQ(reader_view("zubo_user.db_bak"), (std::map<std::string, std::string>{{"a", "1"}}));
  advance_secs(10);
  ASSERT_EQ(put("c", "3"), 0);  // ten seconds later: only the timer is armed
  EXPECT_EQ(reader_view("zubo_user.db_bak"), (std::map<std::string, std::string>{{"a", "1"}}));
  // The put of "c" was at 71 s; now the clock is at 181 s, 110 s after it and 10 s short of the
  // 120 s interval.
  advance_secs(110);
  uni_system_sleep(100);  // ten timer passes before the interval ends
  EXPECT_EQ(reader_view("zubo_user.db_bak"), (std::map<std::string, std::string>{{"a", "1"}}));
  advance_secs(10);
  // At 120 s after "c" the timer copies the data file into the backup.
  EXPECT_TRUE(backup_catches_up());
}

TEST_F(KvStoreTest, EachChangeWithinTheMinuteRestartsTheTimer) {
  ASSERT_EQ(open_store(), 0);
  ASSERT_EQ(put("a", "1"), 0);
  advance_secs(10);
  // Timeline: "a" at 0 s (backup taken), "b" at 10 s due at 130 s, "c" at 50 s restarting it due
  // at 170 s; the clock then reaches 150 s, then 170 s.
  ASSERT_EQ(put("b", "2"), 0);  // timer due 120 s from here
  advance_secs(40);
  ASSERT_EQ(put("c", "3"), 0);  // still within the minute: due 120 s from here
  advance_secs(100);            // past the first due time only
  uni_system_sleep(100);
  // The backup still holds the empty store of the backup taken at "a".
  EXPECT_EQ(reader_view("zubo_user.db_bak"), (std::map<std::string, std::string>{}));
  advance_secs(20);
  EXPECT_TRUE(backup_catches_up());
}

TEST_F(KvStoreTest, ClosingWithAnArmedTimerLeavesNoBackupBehind) {
  ASSERT_EQ(open_store(), 0);
  ASSERT_EQ(put("a", "1"), 0);
  advance_secs(10);
  ASSERT_EQ(put("b", "2"), 0);
  simplekv_deinit();  // deletes the armed timer
  const auto bak = bytes_of("zubo_user.db_bak");
  // Well past the 120 s the deleted timer would have waited.
  advance_secs(120);
  uni_system_sleep(100);
  EXPECT_EQ(bytes_of("zubo_user.db_bak"), bak);
  reopen();
  // The write of "b" reached the data file even though its backup never ran.
  EXPECT_EQ(get("b"), "2");
}

TEST_F(KvDamageTest, DamagedValueOrHeaderOpensFromTheBackup) {
  // Each offset is damaged on its own: the good bytes are captured before the flip and written
  // back after.
  for (const long offset : {28700L /* a's value */, 16L /* magic */, 30L /* record 0 */}) {
    const auto good = bytes_of("zubo_user.db");
    damage(offset);
    ASSERT_EQ(open_store(), 0) << offset;
    EXPECT_EQ(get("a"), "first") << offset;
    // The backup was taken before "b" was written, so falling back to it drops "b".
    EXPECT_EQ(get("b"), std::nullopt) << offset;  // newer than the backup
    simplekv_deinit();
    write_bytes("zubo_user.db", good);
  }
}

TEST_F(KvDamageTest, MissingDataFileOpensFromTheBackupWithTheStoredKey) {
  std::filesystem::remove(file("zubo_user.db"));
  ASSERT_EQ(open_store(), 0);
  // Opening from the backup uses the key still in zubo_enckey.db.
  EXPECT_EQ(get("a"), "first");
}

TEST_F(KvDamageTest, DamagedDataAndBackupGiveAnEmptyStore) {
  // Both copies have a damaged magic, so neither can be used.
  damage(16);
  auto bak = bytes_of("zubo_user.db_bak");
  bak[16] ^= 1;
  write_bytes("zubo_user.db_bak", bak);
  ASSERT_EQ(open_store(), 0);
  EXPECT_EQ(get("a"), std::nullopt);
  EXPECT_EQ(header_of().hd.mag_rec_cnt, 0u);
  // The new empty store is again just its 28700-byte header, and it takes writes.
  EXPECT_EQ(bytes_of("zubo_user.db").size(), 28700u);
  ASSERT_EQ(put("c", "new"), 0);
  EXPECT_EQ(get("c"), "new");
}

TEST_F(KvDamageTest, UnreadableKeyFileStartsAnEmptyStoreWithANewKey) {
  const auto old_key = bytes_of("zubo_enckey.db");
  // A three-byte key file cannot hold the 16-byte key.
  write_bytes("zubo_enckey.db", {1, 2, 3});
  ASSERT_EQ(open_store(), 0);
  EXPECT_EQ(get("a"), std::nullopt);
  EXPECT_EQ(header_of().hd.mag_rec_cnt, 0u);
  const auto new_key = bytes_of("zubo_enckey.db");
  EXPECT_EQ(new_key.size(), 16u);
  EXPECT_NE(new_key, old_key);
  // The replacement key is 16 bytes, differs from the old one and is not all zeros.
  EXPECT_NE(new_key, std::vector<uint8_t>(16, 0));
}

TEST_F(KvDamageTest, DatabaseWithoutKeyFileUsesThePassedKey) {
  // The stored key, written back as the key "passed in" by an older version.
  const auto stored = bytes_of("zubo_enckey.db");
  uint8_t key[16];
  // Permuting the stored bytes gives the key as a caller would pass it; init with that key writes
  // back a key file equal to stored.
  kv_permute_key(stored.data(), key);
  std::filesystem::remove(file("zubo_enckey.db"));
  ASSERT_EQ(simplekv_init(kStorePath, key, 16), 0);
  EXPECT_EQ(get("b"), "second");
  EXPECT_EQ(bytes_of("zubo_enckey.db"), stored);
  simplekv_deinit();

  // With any other (new, random) key the value never comes back. Only the
  // padding can tell a wrong key (the format has no check of the plain text),
  // so about one read in 256 decodes to other bytes instead of failing.
  std::filesystem::remove(file("zubo_enckey.db"));
  ASSERT_EQ(open_store(), 0);
  uint8_t* data = nullptr;
  uint32_t len = 0;
  if (simplekv_read("b", &data, &len) == 0) {
    EXPECT_NE(std::string(reinterpret_cast<char*>(data), len), "second");
    Free(data);
  } else {
    // A failed read leaves data null.
    EXPECT_EQ(data, nullptr);
  }
}

TEST_F(KvStoreTest, IndependentReaderAgreesWithTheStore) {
  ASSERT_EQ(open_store(), 0);
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 20; ++i) {
    const std::string key = "rec" + std::to_string(i % 7);
    // Lengths run i * 13 % 50 + 1, for example 3 at i = 4, and value[0] = i makes the first value
    // start with a zero byte.
    std::string value(static_cast<size_t>(i * 13 % 50 + 1), static_cast<char>('A' + i));
    value[0] = static_cast<char>(i);  // binary bytes too
    ASSERT_EQ(put(key, value), 0);
    expected[key] = value;
  }
  ASSERT_EQ(simplekv_delete("rec3"), 0);
  // Keys were written several times; expected holds the last value of each, less the deleted one.
  expected.erase("rec3");
  for (const auto& [key, value] : expected) EXPECT_EQ(get(key), value) << key;
  EXPECT_EQ(reader_view(), expected);

  // The reader does its own CRC checks: one flipped byte in a value fails it.
  const KvHeaderRegion r = header_of();
  auto bytes = bytes_of("zubo_user.db");
  // Flips the first byte of record 0's area.
  bytes[r.rec[0].start] ^= 1;
  write_bytes("zubo_user.db", bytes);
  EXPECT_EQ(reader_view(), std::nullopt);
}

}  // namespace

namespace {

// Runs the kvtool on the fixture's store; its standard output, or nullopt on failure.
std::optional<std::string> kvtool(const std::string& dir, const std::string& args) {
  // The arguments pass through a shell, which is why the tests quote the JSON value.
  const std::string cmd = std::string(ZUBO_BINARY_DIR) + "/bin/kvtool " + dir + " " + args;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  for (char buf[256]; std::fgets(buf, sizeof buf, p);) out += buf;
  // A nonzero exit status from the tool gives nullopt.
  return pclose(p) == 0 ? std::optional(out) : std::nullopt;
}

TEST_F(KvStoreTest, KvtoolSharesTheStoreFiles) {
  EXPECT_EQ(kvtool(dir, "put gw_bi '{\"uuid\":\"u1\"}'"), "");
  EXPECT_EQ(kvtool(dir, "put temp 1"), "");
  EXPECT_EQ(kvtool(dir, "del temp"), "");
  // The list prints one key per line; temp was deleted, so only gw_bi remains.
  EXPECT_EQ(kvtool(dir, "list"), "gw_bi\n");
  // Getting a deleted key makes the tool exit with an error.
  EXPECT_EQ(kvtool(dir, "get temp"), std::nullopt);
  ASSERT_EQ(open_store(), 0);
  EXPECT_EQ(get("gw_bi"), "{\"uuid\":\"u1\"}");
  ASSERT_EQ(put("gw_wsm", "{\"stat\":1}"), 0);
  simplekv_deinit();
  // The tool reads what the library wrote, as the library read what the tool wrote above.
  EXPECT_EQ(kvtool(dir, "get gw_wsm"), "{\"stat\":1}");
  // An unknown command makes the tool fail.
  EXPECT_EQ(kvtool(dir, "frobnicate"), std::nullopt);
}

}  // namespace
