/*
 * Drives cloud-recording tests: builds an H.264 and PCM source from cached ffmpeg encodes, feeds
 * it from a thread into the ring buffer at 40 ms per frame, and reads back what the device stored
 * in the test cloud's storage stub. Slice objects are found by group and offset in the stub's
 * object keys and parsed into typed records; encrypted records are decrypted with AES-128-CBC
 * under a fixed IV. start_feeding needs make_source first, and TearDown stops the feeder before
 * recording is torn down. Decoded video is summarised by ffprobe and ffmpeg and cached by content
 * for the whole process.
 */
#include "tests/cloud_storage/cloud_rec_fixture.h"

#include <cjson/cJSON.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/support/base64.h"
#include "tests/support/command.h"
#include "tests/support/json_path.h"
#include "tests/support/media_cache.h"
#include "tests/support/ring_feed.h"
#include "tests/support/text_io.h"
#include "tests/support/tree_paths.h"
#include "tests/support/wait.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_network.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/uni_time.h"
#include "zubo_base/work_queue.h"
#include "zubo_ipc_sdk/cloud_storage/cloud_storage_event.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"
#include "platform/board_root.h"

namespace cloudrec_test {

namespace {

constexpr uint8_t kIv[16] = {0x9b, 0x27, 0xe0, 0x4c, 0x5a, 0x13, 0xd8, 0xf6,
                             0xe1, 0xc0, 0x7b, 0x45, 0xa2, 0x96, 0x8d, 0x3f};

// Little-endian read of bytes at offset at: the bytes 01 02 give 0x0201.
uint64_t le(const std::string& s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

bool decrypt(const std::string& in, const std::string& key, std::string* out) {
  if (key.size() != 16) return false;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // The buffer gets one spare block beyond the input; on any failure the result is emptied and
  // false returned.
  out->assign(in.size() + 16, '\0');
  int n = 0;
  int tail = 0;
  const bool ok = EVP_DecryptInit_ex(c, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const uint8_t*>(key.data()),
                                     kIv) == 1 &&
                  EVP_DecryptUpdate(c, reinterpret_cast<uint8_t*>(out->data()), &n,
                                    reinterpret_cast<const uint8_t*>(in.data()), static_cast<int>(in.size())) == 1 &&
                  EVP_DecryptFinal_ex(c, reinterpret_cast<uint8_t*>(out->data()) + n, &tail) == 1;
  EVP_CIPHER_CTX_free(c);
  out->resize(ok ? static_cast<size_t>(n + tail) : 0);
  return ok;
}

// NAL unit types of an access unit (Annex B, 3- or 4-byte start codes).
std::vector<int> nal_types(const std::string& au) {
  std::vector<int> out;
  // After a match the index skips past the start code; a 4-byte code 00 00 00 01 is found at its
  // second byte, so both lengths work.
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      out.push_back(static_cast<uint8_t>(au[i + 3]) & 0x1f);
      i += 2;
    }
  }
  return out;
}

}  // namespace

// size must be at least 2: the first two bytes are the JPEG start marker and the last two the end
// marker, around seeded random bytes.
std::string picture_bytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  out[0] = '\xff';
  out[1] = '\xd8';
  out[size - 2] = '\xff';
  out[size - 1] = '\xd9';
  return out;
}

bool parse_slice(const std::string& object, const std::string& key, std::vector<Record>* out) {
  size_t at = 0;
  while (at < object.size()) {
    // Each record has a 24-byte little-endian head: type (4), data size (4), timestamp (8) and pts
    // (8); a truncated head or body makes the parse fail.
    if (object.size() - at < 24) return false;
    Record r;
    r.type = static_cast<uint32_t>(le(object, at, 4));
    const uint64_t size = le(object, at + 4, 4);
    r.timestamp = le(object, at + 8, 8);
    r.pts = le(object, at + 16, 8);
    at += 24;
    if (object.size() - at < size) return false;
    const std::string data = object.substr(at, size);
    at += size;
    // Types 1 and 3 are encrypted, and they count as decrypted only when whole blocks decrypt with
    // valid padding; type 0 is kept as is, and any other type fails the parse.
    if (r.type == 1 || r.type == 3) {
      r.decrypted = size % 16 == 0 && decrypt(data, key, &r.data);
    } else if (r.type == 0) {
      r.data = data;
    } else {
      return false;
    }
    // Records pushed before a failure stay in out.
    out->push_back(std::move(r));
  }
  return true;
}

void CloudRecTest::SetUp() {
  // Set before the base SetUp: the storage stub on port 443 for the storage domain.
  cloud_args = {"--listen", "storage=443", "--storage-domain", oss_test::kDomain};
  zubo_test::OnlineDeviceTest::SetUp();
  if (HasFatalFailure()) return;
  log_.clear();
  uni_log_set_level(LOG_LEVEL_TRACE);
  // Every device log line is collected for the test.
  uni_log_set_usr_output([](const char* line, FILE*) { device_log().add(line); });
  // Storage host names resolve to loopback, where the stub listens.
  unw_register_gethostbyname(oss_test::resolve_storage);
  ASSERT_EQ(zb_work_queue_init(), 0);
  provider_ = oss_test::provider("s3", 443);
  go_online();
  if (HasFatalFailure()) return;
  cloud_subscribe({zubo_test::kOut});
}

void CloudRecTest::TearDown() {
  // The feeder thread stops first, so no frames are appended while recording shuts down.
  stop_feeding();
  zubo_ipc_cloud_storage_uninit();  // its thread still writes the key store the device takes away
  uni_log_set_usr_output(nullptr);
  zubo_test::OnlineDeviceTest::TearDown();
}

void CloudRecTest::register_device(const std::string& mode, const std::string& media_key, int mtu) {
  std::string config = provider_.json;
  const std::string normal = "\"mode\":\"normal\"";
  // The provider JSON must contain "mode":"normal", which is replaced; with no match, find gives
  // npos and replace throws.
  config.replace(config.find(normal), normal.size(), "\"mode\":" + zubo_test::quoted(mode));
  // Inserted before the closing brace, so it becomes a member of the object.
  config.insert(config.size() - 1, ",\"videoLongestTime\":300");
  // The Motion configuration keeps the provider JSON unchanged.
  const std::string motion = provider_.json;
  // A media key member is added only when one is given.
  const std::string key = media_key.empty() ? "" : ",\"media_key\":" + zubo_test::quoted(media_key);
  ASSERT_TRUE(cloud_->ok("{\"cmd\":\"device\",\"device\":" +
                         iot_test::device_json(",\"encrypt_key\":\"" + std::string(kPicKey) +
                                               "\",\"storage\":{\"MediaStor\":" + config +
                                               ",\"Motion\":" + motion + "},\"restriction\":{\"storage\":{\"mtu\":" + std::to_string(mtu) +
                                               "},\"videoLongestTime\":600}" + key) +
                         "}"));
}

// A source is cut from one longer encode of its GOP and bit rate, made once per
// build tree: the head of a stream with a fixed GOP is such a stream itself.
constexpr int kSourceSeconds = 40;

void CloudRecTest::make_source(int seconds, int gop, int kbps) {
  // Sources of up to 40 seconds share one cached encode and are cut from its head.
  const int length = std::max(seconds, kSourceSeconds);
  const std::string h264 = zubo_test::cached_media(
      "cloudrec_" + std::to_string(length) + "s_g" + std::to_string(gop) + "_" + std::to_string(kbps) + "k.h264",
      "/usr/bin/ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -t " + std::to_string(length) +
          " -c:v libx264 -preset ultrafast -b:v " + std::to_string(kbps) + "k -maxrate " +
          std::to_string(kbps + kbps / 5) + "k -bufsize " + std::to_string(kbps + kbps / 5) + "k -g " +
          std::to_string(gop) + " -keyint_min " + std::to_string(gop) +
          " -sc_threshold 0 -bf 0 -x264-params aud=1 -f h264 {}");
  ASSERT_FALSE(h264.empty());
  const std::string pcm = zubo_test::cached_media(
      "cloudrec_" + std::to_string(length) + "s_sine.pcm",
      "/usr/bin/ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t " +
          std::to_string(length) + " -f s16le -ac 1 {}");
  ASSERT_FALSE(pcm.empty());
  const std::string stream = zubo_test::file_text(h264);
  // 16-bit mono at 8000 Hz is 16000 bytes a second, so 10 seconds keep 160000 bytes.
  pcm_ = zubo_test::file_text(pcm).substr(0, static_cast<size_t>(seconds) * 8000 * 2);
  // Access units begin at each access unit delimiter (NAL type 9).
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < stream.size(); ++i) {
    if (stream.compare(i, 4, std::string("\0\0\0\1", 4)) == 0 && (static_cast<uint8_t>(stream[i + 4]) & 0x1f) == 9) {
      starts.push_back(i);
    }
  }
  ASSERT_FALSE(starts.empty());
  video_.clear();
  for (size_t k = 0; k < starts.size(); ++k) {
    SourceFrame f;
    f.bytes = stream.substr(starts[k], (k + 1 < starts.size() ? starts[k + 1] : stream.size()) - starts[k]);
    // A frame is key when it holds an IDR slice (NAL type 5).
    for (int t : nal_types(f.bytes)) f.key = f.key || t == 5;
    video_.push_back(std::move(f));
  }
  // Every encoded frame must have been split out before the source is cut to seconds times kFps.
  ASSERT_EQ(video_.size(), static_cast<size_t>(length * kFps));
  video_.resize(static_cast<size_t>(seconds * kFps));
  ASSERT_TRUE(video_.front().key);
  ASSERT_GE(pcm_.size(), video_.size() * kAudioChunk);
}

IpcMediaInfo CloudRecTest::media_info(int bitrate) const {
  IpcMediaInfo m{};
  m.channel_enable[E_CHANNEL_VIDEO] = 1;
  m.channel_enable[E_CHANNEL_AUDIO] = 1;
  m.video_fps[0] = kFps;
  m.video_gop[0] = kFps;
  m.video_bitrate[0] = bitrate;
  m.video_width[0] = 640;
  m.video_height[0] = 360;
  m.video_freq[0] = 90000;
  m.video_codec[0] = MEDIA_CODEC_VIDEO_H264;
  m.audio_codec[E_CHANNEL_AUDIO] = MEDIA_CODEC_AUDIO_PCM;
  m.audio_fps[E_CHANNEL_AUDIO] = kFps;
  m.audio_sample[E_CHANNEL_AUDIO] = 8000;
  m.audio_databits[E_CHANNEL_AUDIO] = 16;
  m.audio_channel[E_CHANNEL_AUDIO] = 0;
  return m;
}

// With held set, the thread waits until release_feeding or stop_feeding; a stamp_ms of 0 takes the
// device's current time.
void CloudRecTest::start_feeding(uint64_t stamp_ms, bool held) {
  // Without the frames an earlier case of the process fed.
  ASSERT_EQ(zubo_test::ring_channel(E_CHANNEL_VIDEO, 1024, kFps, 10), 0);
  ASSERT_EQ(zubo_test::ring_channel(E_CHANNEL_AUDIO, 128, kFps, 10), 0);
  fed_ = 0;
  feeding_ = true;
  released_ = !held;
  feeder_ = std::thread([this, stamp_ms] {
    while (!released_ && feeding_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t wall0 = stamp_ms != 0 ? stamp_ms : uni_time_get_posix_ms();
    for (size_t i = 0; i < video_.size() && feeding_; ++i) {
      // Frame i is appended at t0 + 40 ms times i, with a stamp 40 ms times i past wall0 and a pts
      // of 40000 times i; its audio chunk at the same offset gets the same pts and stamp.
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(40 * i));
      const uint64_t stamp = wall0 + 40 * i;
      const SourceFrame& f = video_[i];
      zubo_ipc_ring_buffer_append_data_with_timestamp(
          E_CHANNEL_VIDEO, reinterpret_cast<const uint8_t*>(f.bytes.data()), static_cast<uint32_t>(f.bytes.size()),
          f.key ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, 40000 * i, stamp);
      zubo_ipc_ring_buffer_append_data_with_timestamp(E_CHANNEL_AUDIO,
                                                      reinterpret_cast<const uint8_t*>(pcm_.data() + i * kAudioChunk),
                                                      kAudioChunk, E_AUDIO_FRAME, 40000 * i, stamp);
      // fed_ is set only after both channels took the frame, so wait_fed sees whole frames.
      fed_ = i + 1;
    }
  });
}

void CloudRecTest::release_feeding() { released_ = true; }

void CloudRecTest::wait_fed() {
  // The whole source must be fed within 120 seconds.
  ASSERT_TRUE(zubo_test::wait_for([this] { return fed_.load() == video_.size(); }, 120000));
}

void CloudRecTest::stop_feeding() {
  // Clearing feeding_ also ends a held wait, so join cannot block on an unreleased feeder.
  feeding_ = false;
  if (feeder_.joinable()) feeder_.join();
}

int CloudRecTest::init_recording(int bitrate) {
  const IpcMediaInfo m = media_info(bitrate);
  // Empty hooks are passed to recording init.
  const CloudStorageAesHooks hooks{};
  return zubo_ipc_cloud_storage_init(&m, &hooks);
}

std::map<std::pair<uint32_t, uint32_t>, std::string> CloudRecTest::slice_objects() {
  std::map<std::pair<uint32_t, uint32_t>, std::string> out;
  zubo_test::Json answer = cloud_->command(R"({"cmd":"objects"})");
  const std::string prefix = provider_.key_prefix + kMediaDir;
  const cJSON* obj = nullptr;
  cJSON_ArrayForEach(obj, cJSON_GetObjectItemCaseSensitive(answer.get(), "objects")) {
    const std::string key = obj->string;
    // Only keys under the provider's media directory that end in .media are slices.
    if (key.rfind(prefix, 0) != 0 || !key.ends_with(".media")) continue;
    unsigned group = 0;
    unsigned offset = 0;
    char tail[16] = {};
    // A key tail like 3_120.media gives group 3 and offset 120, and .media fills the third field;
    // other shapes are skipped. The map orders slices by group, then offset.
    if (sscanf(key.c_str() + prefix.size(), "%u_%u%15s", &group, &offset, tail) != 3) continue;
    out[{group, offset}] = key;
  }
  return out;
}

std::vector<Slice> CloudRecTest::slices(const std::string& key) {
  std::vector<Slice> out;
  for (const auto& [id, name] : slice_objects()) {
    Slice s;
    s.group = id.first;
    s.offset = id.second;
    // A slice that fails to parse is still returned, with the records read so far.
    EXPECT_TRUE(parse_slice(object(name), key, &s.records)) << name;
    out.push_back(std::move(s));
  }
  return out;
}

bool CloudRecTest::wait_slices(size_t n, int ms) {
  return zubo_test::wait_for([&] { return slice_objects().size() >= n; }, ms);
}

std::vector<zubo_test::Json> CloudRecTest::uploads(const char* kind) {
  std::vector<zubo_test::Json> out;
  zubo_test::Json answer =
      cloud_->command(R"({"cmd":"get_device","dev_id":")" + std::string(iot_test::kDevId) + "\"}");
  const cJSON* dev = cJSON_GetObjectItemCaseSensitive(answer.get(), "device");
  const cJSON* list = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(dev, "uploads"), kind);
  const cJSON* item = nullptr;
  // Each item is copied so it outlives the answer it came from.
  cJSON_ArrayForEach(item, list) out.emplace_back(cJSON_Duplicate(item, true));
  return out;
}

bool CloudRecTest::wait_uploads(const char* kind, size_t n, int ms) {
  return zubo_test::wait_for([&] { return uploads(kind).size() >= n; }, ms);
}

int CloudRecTest::take_api_calls(const std::string& api) {
  // Taking the log empties it, so counts cover only calls since the last take.
  zubo_test::Json log = cloud_->take_log();
  return oss_test::api_count(log.get(), api);
}

void CloudRecTest::publish(int protocol, const std::string& data) {
  ASSERT_EQ(cloud_publish(zubo_test::kIn, protocol, data), 0);
}

void CloudRecTest::advance_s(uint32_t seconds) {
  advance_secs(seconds);
  // After the advance, the device clock is set again from the system time.
  uni_time_set_posix(static_cast<uint32_t>(time(nullptr)), TIME_SRC_TM);
}

std::vector<std::string> CloudRecTest::object_keys(const std::string& tail) {
  std::vector<std::string> out;
  zubo_test::Json answer = cloud_->command(R"({"cmd":"objects"})");
  const cJSON* obj = nullptr;
  cJSON_ArrayForEach(obj, cJSON_GetObjectItemCaseSensitive(answer.get(), "objects")) {
    if (std::string(obj->string).ends_with(tail)) out.emplace_back(obj->string);
  }
  return out;
}

void CloudRecTest::put_snapshot(const std::string& picture) {
  plat_set_board_root(broker_dir + "/board");
  // An existing directory is accepted.
  ASSERT_TRUE(mkdir((broker_dir + "/board/dev").c_str(), 0755) == 0 || errno == EEXIST);
  std::ofstream(broker_dir + "/board/dev/demo_snapshot.jpg", std::ios::binary) << picture;
}

std::string CloudRecTest::decrypt_picture(const std::string& blob) {
  const std::string in = broker_dir + "/picture.bin";
  std::ofstream(in, std::ios::binary) << blob;
  int status = -1;
  const std::string out = zubo_test::command_output("/usr/bin/python3 " + std::string(ZUBO_SOURCE_DIR) +
                                                        "/tools/testcloud/picture.py decrypt --key " + kPicKey + " < " +
                                                        in,
                                                    &status);
  // Empty when the peer fails to decrypt.
  return status == 0 ? out : "";
}

std::string CloudRecTest::next_event_message(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    // Messages of any other protocol are consumed and dropped; the wait ends with "" at the
    // deadline.
    const zubo_test::SeenMsg seen = next_seen(1000);
    if (seen.protocol != "4") continue;
    const zubo_test::Json data(cJSON_Parse(seen.data.c_str()));
    const cJSON* value = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(data.get(), "dps"), "185");
    // The event's data point 185 is base64 text of the message bytes.
    if (cJSON_IsString(value)) return zubo_test::from_base64(value->valuestring);
  }
  return "";
}

CloudRecTest::Decoded CloudRecTest::decode(const std::string& annexb) {
  // The same bytes decode the same: a group's records and the source frames they
  // must equal are decoded once.
  static std::map<std::string, Decoded> decoded;
  // The MD5 plus the length names the content; the cache lasts for the whole process, across
  // tests.
  const std::string digest = md5_hex(annexb) + "_" + std::to_string(annexb.size());
  if (const auto it = decoded.find(digest); it != decoded.end()) return it->second;
  static int n = 0;
  const std::string path = broker_dir + "/decode" + std::to_string(++n) + ".h264";
  std::ofstream(path, std::ios::binary) << annexb;
  Decoded d;
  int status = -1;
  // One line per decoded frame: the frame count and, by their flags, the key frames.
  const std::string keys = zubo_test::command_output(
      "/usr/bin/ffprobe -v error -select_streams v:0 -show_entries frame=key_frame -of csv=p=0 " + path, &status);
  // If ffprobe fails, frames and key_frames keep their Decoded defaults.
  if (status == 0) {
    d.frames = 0;
    d.key_frames = 0;
    std::istringstream lines(keys);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      ++d.frames;
      // Lines beginning with 1 are key frames.
      d.key_frames += line.rfind("1", 0) == 0 ? 1 : 0;
    }
  }
  const std::string md5 =
      zubo_test::command_output("/usr/bin/ffmpeg -nostdin -v error -i " + path + " -f framemd5 -", &status);
  std::istringstream lines(md5);
  for (std::string line; std::getline(lines, line);) {
    // The header lines begin with #; each frame line ends with its hash after the last comma.
    if (line.empty() || line[0] == '#') continue;
    d.framemd5 += line.substr(line.rfind(',') + 1) + "\n";
  }
  decoded.emplace(digest, d);
  return d;
}

}  // namespace cloudrec_test
