// The encrypted-picture format, read back and written by an independent Python
// implementation (tools/testcloud/picture.py).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "tests/cloud_oss/oss_fixture.h"
#include "tests/support/command.h"
#include "tests/support/tree_paths.h"
#include "zubo_base/aes_inf.h"

namespace oss_test {
namespace {

const std::string kPeer = std::string(ZUBO_SOURCE_DIR) + "/tools/testcloud/picture.py";

// mkstemp replaces the XXXXXX in place, so path names the created file afterwards; the caller
// unlinks it.
std::string temp_file(const std::string& data) {
  char path[] = "/tmp/oss_picture_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  return path;
}

// The peer's output for op on data; *status its exit status.
std::string peer(const std::string& op, const std::string& data, const char* key, int* status) {
  // The peer reads the data on standard input, redirected from this temporary file.
  const std::string in = temp_file(data);
  const std::string out =
      zubo_test::command_output("/usr/bin/python3 " + kPeer + " " + op + " --key " + key + " < " + in, status);
  unlink(in.c_str());
  return out;
}

// The library allocates the blob; it is released here with free, so the returned string owns a
// copy.
std::string encrypt(const std::string& picture, const char* key) {
  uint8_t* blob = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(0, cloud_encrypt_pic_with_random_iv(reinterpret_cast<const uint8_t*>(picture.data()),
                                                static_cast<uint32_t>(picture.size()), &blob, &len, key));
  std::string out(reinterpret_cast<char*>(blob), len);
  free(blob);
  return out;
}

// A blob-sized buffer is always enough, because the decrypted picture is never longer than the
// blob holding it; *picture is set only on success.
int decrypt(const std::string& blob, const char* key, std::string* picture) {
  std::string out(blob.size(), '\0');
  uint32_t len = 0;
  const int ret = cloud_decrypt_pic_with_random_iv(reinterpret_cast<const uint8_t*>(blob.data()),
                                                   static_cast<uint32_t>(blob.size()),
                                                   reinterpret_cast<uint8_t*>(out.data()), &len, key);
  if (ret == 0) *picture = out.substr(0, len);
  return ret;
}

TEST(PictureTest, PythonReadsOursAndWeReadPythons) {
  // Sizes around the 16-byte block edge, plus the limit, cover the case where padding adds a whole
  // block.
  for (const size_t size : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{1000}, size_t{CLOUD_PIC_MAX}}) {
    SCOPED_TRACE(size);
    const std::string picture = random_bytes(size, static_cast<unsigned>(size));
    const std::string ours = encrypt(picture, kPicKey);
    // The body always gains padding: 15 bytes give 16, while 16 and 17 both give 32.
    EXPECT_EQ(ours.size(), CLOUD_PIC_HEAD + (size / 16 + 1) * 16);
    int status = -1;
    EXPECT_EQ(peer("decrypt", ours, kPicKey, &status), picture);
    EXPECT_EQ(status, 0);
    const std::string theirs = peer("encrypt", picture, kPicKey, &status);
    ASSERT_EQ(status, 0);
    std::string back;
    ASSERT_EQ(0, decrypt(theirs, kPicKey, &back));
    EXPECT_EQ(back, picture);
  }
}

// A 15-byte picture pads to one block, so every blob is head plus 16; bytes 4 to 19 hold the IV as
// lowercase hex text.
TEST(PictureTest, EveryEncryptionTakesAFreshHexIv) {
  const std::string picture = "a small picture";
  std::set<std::string> ivs;
  for (int i = 0; i < 1000; ++i) {
    const std::string blob = encrypt(picture, kPicKey);
    ASSERT_EQ(blob.size(), static_cast<size_t>(CLOUD_PIC_HEAD + 16));
    const std::string iv = blob.substr(4, 16);
    ASSERT_EQ(iv.find_first_not_of("0123456789abcdef"), std::string::npos) << iv;
    ivs.insert(iv);
  }
  // A set of 1000 means no IV was repeated across the 1000 calls.
  EXPECT_EQ(ivs.size(), 1000u);
}

TEST(PictureTest, SizeAndKeyLimits) {
  const std::string largest(CLOUD_PIC_MAX + 1, 'p');
  const auto* data = reinterpret_cast<const uint8_t*>(largest.data());
  uint8_t* blob = nullptr;
  uint32_t len = 0;
  struct Case {
    const char* name;
    const uint8_t* data;
    uint32_t size;
    const char* key;
    int result;
  } cases[] = {
      {"largest picture", data, CLOUD_PIC_MAX, kPicKey, 0},
      {"one byte more", data, CLOUD_PIC_MAX + 1, kPicKey, -2},
      {"empty", data, 0, kPicKey, -2},
      {"no data", nullptr, 10, kPicKey, -2},
      {"key of 15", data, 10, "0123456789abcde", -803},
      {"key of 17", data, 10, "0123456789abcdefg", -803},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset on each case, so a failing call is seen to leave blob null, and free(nullptr) does
    // nothing.
    blob = nullptr;
    EXPECT_EQ(c.result, cloud_encrypt_pic_with_random_iv(c.data, c.size, &blob, &len, c.key));
    if (c.result == 0) {
      EXPECT_EQ(len, CLOUD_PIC_HEAD + CLOUD_PIC_MAX + 1);
      std::string back;
      EXPECT_EQ(0, decrypt(std::string(reinterpret_cast<char*>(blob), len), kPicKey, &back));
      EXPECT_EQ(back, largest.substr(0, CLOUD_PIC_MAX));
    } else {
      EXPECT_EQ(blob, nullptr);
    }
    free(blob);
  }
}

TEST(PictureTest, BadBlobsAreRefused) {
  const std::string picture = random_bytes(40, 3);
  const std::string good = encrypt(picture, kPicKey);
  auto with = [&](size_t at, const std::string& bytes) {
    std::string b = good;
    b.replace(at, bytes.size(), bytes);
    return b;
  };
  // A body whose padding byte is 0: 16 zero bytes encrypted without padding.
  uint8_t zero[16] = {};
  uint8_t iv[16];
  memcpy(iv, good.data() + 4, 16);
  uint8_t block[16];
  ASSERT_EQ(0, aes128_cbc_encode_raw(zero, 16, reinterpret_cast<const uint8_t*>(kPicKey), iv, block));
  std::string bad_pad = good.substr(0, CLOUD_PIC_HEAD) + std::string(reinterpret_cast<char*>(block), 16);
  // The length field is set to 16 so only the padding is wrong.
  bad_pad.replace(20, 4, std::string("\x10\0\0\0", 4));
  struct Case {
    const char* name;
    std::string blob;
    int result;
  } cases[] = {
      {"version 2", with(0, std::string("\x02\0\0\0", 4)), -2},
      {"head only", good.substr(0, CLOUD_PIC_HEAD), -2},
      {"body not whole blocks", good.substr(0, good.size() - 5), -2},
      {"head length differs", with(20, std::string("\x29\0\0\0", 4)), -2},
      {"bad padding", bad_pad, -2},
      {"too short", good.substr(0, 10), -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string back;
    EXPECT_EQ(c.result, decrypt(c.blob, kPicKey, &back));
  }
  std::string back;
  ASSERT_EQ(0, decrypt(good, kPicKey, &back));
  EXPECT_EQ(back, picture);
  uint32_t len = 0;
  // A null output buffer gives -3, apart from the -2 of the malformed blobs.
  EXPECT_EQ(-3, cloud_decrypt_pic_with_random_iv(reinterpret_cast<const uint8_t*>(good.data()),
                                                 static_cast<uint32_t>(good.size()), nullptr, &len, kPicKey));
}

class PictureKeyTest : public OssTest {};

TEST_F(PictureKeyTest, CloudKeyIsFetchedOnceAndUsed) {
  start();
  const std::string picture = random_bytes(500, 9);
  // A null key makes the library use the cloud's key for the device.
  const std::string first = encrypt(picture, nullptr);
  const std::string second = encrypt(picture, nullptr);
  std::string back;
  ASSERT_EQ(0, decrypt(first, nullptr, &back));
  EXPECT_EQ(back, picture);
  int status = -1;
  EXPECT_EQ(peer("decrypt", second, kPicKey, &status), picture);
  const zubo_test::Json log = cloud_->take_log();
  // Two encryptions and one decryption made only one fetch of the secret, so the key is kept after
  // the first.
  EXPECT_EQ(1, api_count(log.get(), "zubo.device.ipc.storage.secret.get"));
}

TEST_F(PictureKeyTest, CloudKeyOfWrongLengthOrMissingIsRefused) {
  start();
  const std::string picture = "picture";
  uint8_t* blob = nullptr;
  uint32_t len = 0;
  // A key of 17 characters, a short key and a result with no key each give -803.
  for (const char* result : {R"({"encryptKey":"0123456789abcdef0"})", R"({"encryptKey":"short"})", R"({})"}) {
    SCOPED_TRACE(result);
    ASSERT_TRUE(cloud_->ok(std::string(R"({"cmd":"fault","api":"zubo.device.ipc.storage.secret.get","kind":"result","result":)") +
                           result + "}"));
    EXPECT_EQ(-803, cloud_encrypt_pic_with_random_iv(reinterpret_cast<const uint8_t*>(picture.data()), 7, &blob,
                                                     &len, nullptr));
  }
  // Nothing wrong was cached: the next fetch gives the right key.
  const std::string blob_text = encrypt(picture, nullptr);
  int status = -1;
  // The peer's kPicKey opens this blob, so the cloud key here equals the device's encrypt_key.
  EXPECT_EQ(peer("decrypt", blob_text, kPicKey, &status), picture);
}

}  // namespace
}  // namespace oss_test
