// The face store over a real directory and settings database: ids, the file
// format checked by an independent reader and writer (face_file.py), damaged
// files, a full disk and calls before init.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/new_process.h"
#include "tests/support/text_io.h"
#include "tests/support/tree_paths.h"
#include "tests/ws_db/ws_db_fixture.h"
#include "zubo_base/aes_inf.h"
#include "zubo_ipc_sdk/ai_detect_storage/ai_face_db.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Feature length in bytes; each stored file is it plus PKCS#7 padding, 512 giving 528.
constexpr int kFeature = 512;
// Passed to face_file.py as its key; it must match what SeededDevice stores so both sides encrypt
// alike.
constexpr char kLocalKey[] = "fedcba9876543210";  // the seeded device's
// Run with /usr/bin/python3 by peer.
const std::string kPeer = std::string(ZUBO_SOURCE_DIR) + "/tests/ai_face/face_file.py";

// n deterministic bytes from seed; different seeds give different features, so a wrong file shows.
Bytes feature(unsigned seed, size_t n = kFeature) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// Writes data exactly, replacing earlier content; the stream closes at the end of the statement.
void spit(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// face_file.py op on the file at path; its output.
std::string peer(const std::string& op, const std::string& path, int* status) {
  return zubo_test::command_output("/usr/bin/python3 " + kPeer + " " + op + " " + kLocalKey + " < " + path, status);
}

class FaceStore : public WsDbTest {
 protected:
  void SetUp() override {
    WsDbTest::SetUp();
    // The seeded device record holds the local key that init reads.
    ASSERT_EQ(SeededDevice().store(), 0);
    // init is not called here, so tests can check calls before init.
    faces = root + "/faces";
  }
  void init() { ASSERT_EQ(zubo_ipc_ai_face_db_init(faces.c_str(), kFeature), 0); }
  std::string faces;
};

TEST_F(FaceStore, InitMakesTheDirectoryAndChecksItsArguments) {
  // Pads root out to exactly 121 characters, one past the longest path taken; root must be shorter
  // than 120.
  const std::string long_path = root + "/" + std::string(121 - root.size() - 1, 'p');
  ASSERT_EQ(long_path.size(), 121u);
  // Null path, zero or negative feature length and a 121-character path give -1; a missing parent
  // gives -7, and none creates the store directory.
  EXPECT_EQ(zubo_ipc_ai_face_db_init(nullptr, kFeature), -1);
  EXPECT_EQ(zubo_ipc_ai_face_db_init(faces.c_str(), 0), -1);
  EXPECT_EQ(zubo_ipc_ai_face_db_init(faces.c_str(), -4), -1);
  EXPECT_EQ(zubo_ipc_ai_face_db_init(long_path.c_str(), kFeature), -1);
  EXPECT_EQ(zubo_ipc_ai_face_db_init((root + "/no/such/parent").c_str(), kFeature), -7);
  EXPECT_FALSE(std::filesystem::exists(faces));
  // A refused call leaves the buffer as it was.
  char path[AI_FACE_PATH_BUF] = "untouched";
  EXPECT_EQ(zubo_ipc_ai_face_get_db_path(path), OPRT_LOCAL_AI_FACE_NOT_INIT);
  EXPECT_STREQ(path, "untouched");
  init();
  EXPECT_TRUE(std::filesystem::is_directory(faces));
  struct stat st {};
  ASSERT_EQ(stat(faces.c_str(), &st), 0);
  // Owner has full access; group and others get nothing beyond read and execute.
  EXPECT_EQ(st.st_mode & 0700, 0700u);
  EXPECT_EQ(st.st_mode & 0777 & ~0755u, 0u);
  EXPECT_EQ(zubo_ipc_ai_face_get_db_path(path), 0);
  EXPECT_EQ(std::string(path), faces);
  EXPECT_EQ(zubo_ipc_ai_face_get_db_path(nullptr), -1);
  // A path of exactly 120 characters is taken.
  const std::string p120 = long_path.substr(0, 120);
  // Init again with another path succeeds and the reported path follows it.
  EXPECT_EQ(zubo_ipc_ai_face_db_init(p120.c_str(), kFeature), 0);
  EXPECT_EQ(zubo_ipc_ai_face_get_db_path(path), 0);
  EXPECT_EQ(std::string(path), p120);
}

TEST_F(FaceStore, ShortLocalKeyOrNoRecordIsRefused) {
  SeededDevice short_key;
  // One character short of 16.
  set_text(short_key.ai.lckey, "fedcba987654321");  // 15 characters
  ASSERT_EQ(short_key.store(), 0);
  // The store starts once per process.
  zubo_test::expect_in_new_process([&] {
    EXPECT_EQ(zubo_ipc_ai_face_db_init(faces.c_str(), kFeature), -1);
    // After the failed init the store stays uninitialized.
    EXPECT_EQ(zubo_ipc_ai_face_db_add("a", feature(1).data()), OPRT_LOCAL_AI_FACE_NOT_INIT);
  });
}

TEST_F(FaceStore, EveryCallBeforeInitIsRefused) {
  zubo_test::expect_in_new_process([] {
    // Prefilled, so any write would show.
    Bytes out(kFeature, 0xAB);
    char path[AI_FACE_PATH_BUF];
    EXPECT_EQ(zubo_ipc_ai_face_db_add("a", feature(1).data()), OPRT_LOCAL_AI_FACE_NOT_INIT);
    EXPECT_EQ(zubo_ipc_ai_face_db_read("a", out.data()), OPRT_LOCAL_AI_FACE_NOT_INIT);
    EXPECT_EQ(zubo_ipc_ai_face_db_delete("a"), OPRT_LOCAL_AI_FACE_NOT_INIT);
    EXPECT_EQ(zubo_ipc_ai_face_get_db_path(path), OPRT_LOCAL_AI_FACE_NOT_INIT);
    // The refused read leaves out untouched.
    EXPECT_EQ(out, Bytes(kFeature, 0xAB));
  });
}

// Ids: what add, read and delete accept, and that nothing lands outside the store.
TEST_F(FaceStore, IdTable) {
  init();
  // Sentinels outside the store; an id that escaped the store would change them.
  std::filesystem::create_directories(root + "/outside");
  spit(root + "/x", "keep");
  // Up to 15 letters, digits, '-' or '_' pass; 16 characters, empty, dot names, slashes,
  // whitespace and non-ASCII bytes fail.
  struct {
    std::string id;
    bool ok;
  } const kCases[] = {
      {"abcdefghijklmno", true}, {"A-b_9", true}, {"7", true},   {"abcdefghijklmnop", false},
      {"", false},               {"../x", false}, {".", false},  {"a/b", false},
      {"..", false},             {"a b", false},  {"a\nb", false}, {"f\xc3\xa9", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("id '" + c.id + "'");
    // Seeded from the id's length, so features differ between most cases.
    const Bytes f = feature(static_cast<unsigned>(c.id.size()) + 3);
    Bytes out(kFeature, 0xCD);
    const int want = c.ok ? 0 : -1;
    EXPECT_EQ(zubo_ipc_ai_face_db_add(c.id.c_str(), f.data()), want);
    EXPECT_EQ(zubo_ipc_ai_face_db_read(c.id.c_str(), out.data()), want);
    // A refused read leaves out as prefilled.
    EXPECT_EQ(out, c.ok ? f : Bytes(kFeature, 0xCD));
    if (c.ok) {
      // The file is named after the id, directly inside the store.
      EXPECT_TRUE(std::filesystem::is_regular_file(faces + "/" + c.id));
    }
    // Delete accepts and refuses the same ids.
    EXPECT_EQ(zubo_ipc_ai_face_db_delete(c.id.c_str()), want);
    if (c.ok) {
      EXPECT_FALSE(std::filesystem::exists(faces + "/" + c.id));
    }
  }
  EXPECT_EQ(zubo_ipc_ai_face_db_add(nullptr, feature(1).data()), -1);
  EXPECT_EQ(zubo_ipc_ai_face_db_add("a", nullptr), -1);
  EXPECT_EQ(zubo_ipc_ai_face_db_read("a", nullptr), -1);
  EXPECT_EQ(zubo_ipc_ai_face_db_delete(nullptr), -1);
  EXPECT_EQ(zubo_test::file_text(root + "/x"), "keep");
  EXPECT_TRUE(std::filesystem::is_empty(root + "/outside"));
  // Only face files are left behind: no temporary files.
  EXPECT_TRUE(std::filesystem::is_empty(faces));
}

// The file is the feature, PKCS#7-padded and AES-128-ECB encrypted under the
// local key: an independent reader decrypts ours, and we read its files.
TEST_F(FaceStore, FileFormatBothWays) {
  init();
  // Lengths at and around the 16-byte block edge, plus 100 and 512.
  for (const int len : {kFeature, 1, 15, 16, 17, 100}) {
    SCOPED_TRACE(len);
    // Init again takes the new feature length for the store.
    ASSERT_EQ(zubo_ipc_ai_face_db_init(faces.c_str(), len), 0);
    const Bytes f = feature(static_cast<unsigned>(len), static_cast<size_t>(len));
    ASSERT_EQ(zubo_ipc_ai_face_db_add("ours", f.data()), 0);
    const std::string file = faces + "/ours";
    // Padding adds 1 to 16 bytes: 512 to 528, 16 to 32, 15 to 16, 17 to 32, 1 to 16, 100 to 112.
    EXPECT_EQ(std::filesystem::file_size(file), static_cast<uintmax_t>((len / 16 + 1) * 16));
    int status = -1;
    EXPECT_EQ(peer("decrypt", file, &status), as_text(f));
    EXPECT_EQ(status, 0);
    const Bytes theirs = feature(static_cast<unsigned>(len) + 100, static_cast<size_t>(len));
    spit(faces + "/plain", as_text(theirs));
    // The peer encrypts the plaintext; our read must give it back.
    spit(faces + "/theirs", peer("encrypt", faces + "/plain", &status));
    ASSERT_EQ(status, 0);
    Bytes out(static_cast<size_t>(len));
    EXPECT_EQ(zubo_ipc_ai_face_db_read("theirs", out.data()), 0);
    EXPECT_EQ(out, theirs);
  }
  // Adding again replaces the face.
  ASSERT_EQ(zubo_ipc_ai_face_db_init(faces.c_str(), kFeature), 0);
  const Bytes second = feature(77);
  ASSERT_EQ(zubo_ipc_ai_face_db_add("ours", feature(76).data()), 0);
  // The second add overwrites the first.
  ASSERT_EQ(zubo_ipc_ai_face_db_add("ours", second.data()), 0);
  Bytes out(kFeature);
  EXPECT_EQ(zubo_ipc_ai_face_db_read("ours", out.data()), 0);
  EXPECT_EQ(out, second);
}

// Files that are not one feature: -2014 with the output untouched.
TEST_F(FaceStore, DamagedFilesTable) {
  init();
  // The local key's characters as raw key bytes, to build files the way the store encrypts them.
  const uint8_t key[16] = {'f', 'e', 'd', 'c', 'b', 'a', '9', '8', '7', '6', '5', '4', '3', '2', '1', '0'};
  ASSERT_EQ(zubo_ipc_ai_face_db_add("good", feature(5).data()), 0);
  const std::string good = zubo_test::file_text(faces + "/good");
  // 512 bytes padded to 33 blocks.
  ASSERT_EQ(good.size(), 528u);
  // 528 bytes whose last block decrypts to bytes that are no padding.
  Bytes bad_pad_plain(528, 0);
  // Filler; a last byte of 0 is never valid PKCS#7 padding, which ends in a byte from 1 to 16.
  for (size_t i = 0; i < bad_pad_plain.size(); ++i) bad_pad_plain[i] = static_cast<uint8_t>(i * 7);
  bad_pad_plain.back() = 0x00;
  Bytes bad_pad(528);
  // Encrypted without padding, so the 528 bytes decrypt to the filler as is.
  ASSERT_EQ(aes128_ecb_encode_raw(bad_pad_plain.data(), 528, bad_pad.data(), key), 0);
  // A whole, well-padded file of another feature length (511 bytes: one byte short).
  Bytes short_plain = feature(6, 511);
  uint8_t* other = nullptr;
  uint32_t other_len = 0;
  // 511 bytes padded correctly give 512: a valid file of the wrong length.
  ASSERT_EQ(aes128_ecb_encode(short_plain.data(), 511, &other, &other_len, key), 0);
  const std::string shorter(reinterpret_cast<char*>(other), other_len);
  aes128_free(other);
  ASSERT_EQ(shorter.size(), 512u);
  // Each case builds the file for one id; all but "no file" give OPRT_AI_FACE_FEATURE_LEN_ERR, a
  // missing file gives -7.
  struct {
    const char* name;
    std::function<void(const std::string&)> make;
    int code;
  } const kCases[] = {
      {"527 bytes", [&](const std::string& p) { spit(p, good.substr(0, 527)); }, OPRT_AI_FACE_FEATURE_LEN_ERR},
      {"0 bytes", [&](const std::string& p) { spit(p, ""); }, OPRT_AI_FACE_FEATURE_LEN_ERR},
      {"544 bytes", [&](const std::string& p) { spit(p, good + good.substr(0, 16)); }, OPRT_AI_FACE_FEATURE_LEN_ERR},
      {"sparse 64 MB",
       [&](const std::string& p) {
         spit(p, "");
         // Grows the empty file to 64 MiB without writing data.
         ASSERT_EQ(truncate(p.c_str(), 64 << 20), 0);
       },
       OPRT_AI_FACE_FEATURE_LEN_ERR},
      {"bad padding", [&](const std::string& p) { spit(p, as_text(bad_pad)); }, OPRT_AI_FACE_FEATURE_LEN_ERR},
      {"511-byte feature", [&](const std::string& p) { spit(p, shorter); }, OPRT_AI_FACE_FEATURE_LEN_ERR},
      {"a directory", [&](const std::string& p) { std::filesystem::create_directory(p); },
       OPRT_AI_FACE_FEATURE_LEN_ERR},
      {"no file", [](const std::string&) {}, -7},
  };
  // Each case gets its own id, bad0, bad1 and so on, so files do not collide.
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = "bad" + std::to_string(n++);
    c.make(faces + "/" + id);
    Bytes out(kFeature, 0x3C);
    EXPECT_EQ(zubo_ipc_ai_face_db_read(id.c_str(), out.data()), c.code);
    // A failed read never writes to out.
    EXPECT_EQ(out, Bytes(kFeature, 0x3C));
  }
}

TEST_F(FaceStore, DeleteMissingIsFineAndFailedRemovalIsReported) {
  init();
  // Deleting an id with no file returns 0.
  EXPECT_EQ(zubo_ipc_ai_face_db_delete("never"), 0);
  // A non-empty directory in a face's place cannot be removed.
  std::filesystem::create_directories(faces + "/stuck/inner");
  // Removal fails with -7 and the directory stays.
  EXPECT_EQ(zubo_ipc_ai_face_db_delete("stuck"), -7);
  EXPECT_TRUE(std::filesystem::exists(faces + "/stuck/inner"));
}

// A file size limit makes the write fail: -7 and the old face stays readable;
// without an old face none appears.
TEST_F(FaceStore, FullDiskKeepsTheOldFace) {
  init();
  const Bytes old_face = feature(11);
  ASSERT_EQ(zubo_ipc_ai_face_db_add("kept", old_face.data()), 0);
  // The limit is set in a child, so the parent keeps writing normally.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Ignored, so exceeding the limit makes the write fail instead of killing the child.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{100, 100};
    // 100 bytes, below the 528 of a face file.
    setrlimit(RLIMIT_FSIZE, &lim);
    const int replaced = zubo_ipc_ai_face_db_add("kept", feature(12).data());
    const int fresh = zubo_ipc_ai_face_db_add("fresh", feature(13).data());
    // The child exits 0 only if both adds return -7.
    _exit(replaced == -7 && fresh == -7 ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  Bytes out(kFeature);
  EXPECT_EQ(zubo_ipc_ai_face_db_read("kept", out.data()), 0);
  // The old face survives the failed replacement.
  EXPECT_EQ(out, old_face);
  EXPECT_FALSE(std::filesystem::exists(faces + "/fresh"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(faces)) names.push_back(e.path().filename());
  // Only "kept" remains: no partial "fresh" and no temporary file.
  EXPECT_EQ(names, std::vector<std::string>{"kept"});
}

}  // namespace
