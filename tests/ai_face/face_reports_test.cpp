// Face detection reports of a device online in a network namespace of its own:
// the test cloud answers the face calls from the test's data, its storage stub
// (port 443, the storage domain's certificate) keeps the uploads and serves the
// acquaintance pictures; pictures are checked with the cloud's independent
// picture tool, report bodies as the cloud parsed them.
#include <gtest/gtest.h>
#include <cjson/cJSON.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/cloud_oss/oss_fixture.h"
#include "tests/support/command.h"
#include "tests/support/lines.h"
#include "tests/support/online_device.h"
#include "tests/support/tree_paths.h"
#include "tests/support/wait.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_network.h"
#include "zubo_base/uni_base64.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/iot_download.h"
#include "zubo_iot_sdk/log_serv.h"
#include "zubo_iot_sdk/ws_db_gw.h"
#include "zubo_ipc_sdk/ai_detect_storage/ai_face_db.h"
#include "zubo_ipc_sdk/ai_detect_storage/ai_face_detect.h"

namespace {

using zubo_test::Json;
using zubo_test::Lines;

using oss_test::kDomain;
// Registered as the device's encrypt_key in register_device, and the key uploaded() hands to the
// picture tool to decrypt what the device stored.
constexpr char kPicKey[] = "k3Y9pQ2wE5rT7uI1";   // the cloud's picture key
// Storage secret placed in every configuration; expect_no_secret_logged requires that it never
// appears in the captured device log.
constexpr char kSk[] = "s3/Face+Secret0123456789abcdefghij";
// Session token of the default configuration, also required to stay out of the log; the Token2048
// fault case replaces it with a 2048-character one.
constexpr char kToken[] = "IQoJFaceSessionTokenEXAMPLE";
// Configured face path; the report bodies name objects under it without the leading slash, e.g.
// "face/dev01/face_....jpg".
constexpr char kFacePath[] = "/face/dev01";
// Run with /usr/bin/python3 by picture_tool, from the source tree the build names.
const std::string kPictureTool = std::string(ZUBO_SOURCE_DIR) + "/tools/testcloud/picture.py";

// Never destroyed: device threads may still log while the process exits.
Lines& g_log = *new Lines;
// One "action ids" line per call of the face configuration callback set in init_detection; SetUp
// does not clear it, and only FaceListMessagesReachTheCallback reads it.
Lines& g_calls = *new Lines;
// Pictures the picture callback delivered, keyed by face id; a second picture for the same id
// replaces the first.
std::map<int, std::string>& g_pictures = *new std::map<int, std::string>;

// Deterministic test picture of exactly n bytes: a fixed 4-byte header, generator bytes from seed,
// then a fixed 2-byte trailer, so equal seeds give equal bytes and uploads can be compared byte
// for byte. For n = 300 the loop grows the text to 298 and the trailer makes 300.
std::string pic_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out = "\xFF\xD8\xFF\xE0";
  while (out.size() < n - 2) out.push_back(static_cast<char>(gen()));
  return out + "\xFF\xD9";
}

// Base64 text of data for the cloud's file command. The buffer has room for the encoding plus
// slack (200 bytes give 274 characters of room for 268 of text); the resize cuts it at the first
// NUL, leaving only the encoded text.
std::string b64(const std::string& data) {
  std::string out(data.size() * 4 / 3 + 8, '\0');
  uni_base64_encode(reinterpret_cast<const uint8_t*>(data.data()), out.data(), static_cast<int>(data.size()));
  out.resize(strlen(out.c_str()));
  return out;
}

// The picture tool run on data.
std::string picture_tool(const std::string& op, const std::string& data, const char* key, int* status) {
  // mkstemp replaces the six X's with a unique name and opens the file, so concurrent runs do not
  // share it.
  char path[] = "/tmp/ai_face_pic_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  // The file reaches the tool on stdin; status receives the command's exit status, which callers
  // require to be 0.
  const std::string out = zubo_test::command_output(
      "/usr/bin/python3 " + kPictureTool + " " + op + " --key " + key + " < " + path, status);
  // Removed only after the tool has finished reading it.
  unlink(path);
  return out;
}

// The face storage configuration the cloud hands out; extra members replace the defaults.
std::string storage_config(const std::string& extra = "") {
  // Expiration is an hour past now, as a quoted string of epoch seconds, so the credentials hold
  // for the whole test. extra is spliced in before the final brace, after pathConfig, so a member
  // such as "bucket" then appears twice with the test's value last.
  return R"({"provider":"s3","ak":"AKIDFACETEST","sk":")" + std::string(kSk) + R"(","expiration":")" +
         std::to_string(time(nullptr) + 3600) +
         R"(","bucket":"zb-faces","endpoint":"storage.test","region":"us-east-1","mode":"normal","token":")" +
         kToken + R"(","pathConfig":{"face":")" + kFacePath + R"("})" + extra + "}";
}

class AiFaceOnline : public zubo_test::OnlineDeviceTest {
 protected:
  // The cloud also runs its storage stub on port 443 for the storage domain, where uploads and
  // acquaintance downloads go.
  AiFaceOnline() { cloud_args = {"--listen", "storage=443", "--storage-domain", kDomain}; }

  void SetUp() override {
    // Returns on a fatal failure in the base setup, since every step below needs the device and
    // cloud it brings up.
    zubo_test::OnlineDeviceTest::SetUp();
    if (HasFatalFailure()) return;
    // Cleared per test because these globals outlive each test.
    g_log.clear();
    g_pictures.clear();
    // Trace level with every line also copied into g_log, so the secret checks cover all levels;
    // the callback given to uni_log_create_manage does nothing.
    EXPECT_EQ(uni_log_create_manage(LOG_LEVEL_TRACE, 1024, [](const char*) {}), 0);
    EXPECT_EQ(uni_log_set_level(LOG_LEVEL_TRACE), 0);
    EXPECT_EQ(uni_log_set_usr_output([](const char* line, FILE*) { g_log.add(line); }), 0);
    // Storage host names resolve to the stub through oss_test's resolver.
    unw_register_gethostbyname(oss_test::resolve_storage);
    // A 10 ms pause between download retries keeps failing downloads short; missing.jpg is tried
    // twice.
    httpc_download_set_retry_pause_ms(10);
    ASSERT_EQ(wd_gw_actv_if_write(&get_gw_cntl()->gw_ai), 0);  // the local key the store reads
    faces = root + "/faces";
    // Store under root/faces with 512-byte features; it needs the local key written just above, so
    // this order matters.
    ASSERT_EQ(zubo_ipc_ai_face_db_init(faces.c_str(), 512), 0);
    // Default registration; tests needing another configuration or acquaintance list register
    // again.
    register_device(storage_config());
  }

  // Registers the device with the picture key, the face storage configuration under
  // storage.FaceDetect, and faces_json as the acquaintance list. Calling it again replaces what
  // the cloud hands out, which the quote, fault and acquaintance tests rely on.
  void register_device(const std::string& config, const std::string& faces_json = "[]") {
    ASSERT_TRUE(cloud_->ok(R"({"cmd":"device","device":)" +
                           iot_test::device_json(R"(,"encrypt_key":")" + std::string(kPicKey) +
                                                 R"(","storage":{"FaceDetect":)" + config + R"(},"faces":)" +
                                                 faces_json) +
                           "}"));
  }

  // Until this runs, reports and the acquaintance update return OPRT_LOCAL_AI_FACE_NOT_INIT. The
  // first callback records action and ids and frees ids with cJSON_free, so the text it receives
  // is the callback's to free; a null ids is recorded as "(null)". The second copies each
  // picture's bytes into g_pictures.
  void init_detection() {
    ASSERT_EQ(zubo_ipc_ai_face_detect_storage_init(
                  [](const char* action, char* ids) {
                    g_calls.add(std::string(action) + " " + (ids != nullptr ? ids : "(null)"));
                    cJSON_free(ids);
                  },
                  [](ai_face_pic_t* pic) {
                    g_pictures[pic->face_id] = std::string(reinterpret_cast<char*>(pic->pic), pic->len);
                  }),
              0);
  }

  // The device's record as the cloud keeps it; detaching "device" lets it outlive the answer it
  // came in.
  Json device() {
    Json answer = cloud_->command(R"({"cmd":"get_device","dev_id":")" + std::string(iot_test::kDevId) + "\"}");
    return Json(cJSON_DetachItemFromObject(answer.get(), "device"));
  }

  // The report bodies the cloud kept of one kind ("face_signed", "face_new").
  std::vector<Json> reports(const char* kind) {
    // With no uploads, or none of this kind, the loop sees a null list and the vector stays empty;
    // each body is deep-copied so it outlives dev.
    std::vector<Json> out;
    Json dev = device();
    const cJSON* list = cJSON_GetObjectItem(cJSON_GetObjectItem(dev.get(), "uploads"), kind);
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, list) out.emplace_back(cJSON_Duplicate(item, true));
    return out;
  }

  // Stored objects: key -> bytes.
  std::map<std::string, std::string> objects() {
    std::map<std::string, std::string> out;
    // Keys come from one listing; each object's bytes are then fetched separately.
    Json answer = cloud_->command(R"({"cmd":"objects"})");
    const cJSON* obj = nullptr;
    cJSON_ArrayForEach(obj, cJSON_GetObjectItem(answer.get(), "objects")) {
      out[obj->string] = cloud_->object(obj->string);
    }
    return out;
  }

  // Log entries of one type, and API calls of one name.
  static std::vector<const cJSON*> entries(const cJSON* log, const std::string& type, const std::string& api = "") {
    std::vector<const cJSON*> out;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, log) {
      // An empty api matches entries of the type whatever their api.
      if (zubo_test::member_text(e, "type") == type && (api.empty() || zubo_test::member_text(e, "api") == api)) {
        out.push_back(e);
      }
    }
    return out;
  }

  // No secret reached the log, at any level.
  static void expect_no_secret_logged() {
    // A non-empty log shows output was captured, so the zero counts below mean something.
    EXPECT_GT(g_log.snapshot().size(), 0u);
    for (const char* secret : {zubo_test::kFrameKey, kSk, kToken}) EXPECT_EQ(g_log.count(secret), 0u) << secret;
  }

  // The result points into face and scene without copying them, so both strings must outlive every
  // call given it. New reports pass id 0; the cloud assigns theirs.
  ai_face_detect_t detection(const std::string& face, const std::string& scene, int id, int scores) {
    return {0x5A5A, scores, id, reinterpret_cast<const uint8_t*>(face.data()), static_cast<uint32_t>(face.size()),
            reinterpret_cast<const uint8_t*>(scene.data()), static_cast<uint32_t>(scene.size())};
  }

  // Store directory, root + "/faces", set in SetUp.
  std::string faces;
};

// The object a report body names, decrypted by the cloud's picture tool.
std::string uploaded(const std::map<std::string, std::string>& objects, const std::string& name) {
  // Object keys are "bucket.domain/name". A missing object yields a marker text naming the key,
  // which no picture equals, so the comparison fails and shows the key.
  const std::string key = std::string("zb-faces.") + kDomain + "/" + name;
  const auto it = objects.find(key);
  if (it == objects.end()) return "<no object " + key + ">";
  int status = -1;
  // Decrypted with the picture key; the tool must exit 0.
  const std::string plain = picture_tool("decrypt", it->second, kPicKey, &status);
  EXPECT_EQ(status, 0);
  return plain;
}

TEST_F(AiFaceOnline, SignedAndNewReportsUploadTheirPicturesAndBodies) {
  ai_face_detect_t d{};
  // Before init_detection every entry point answers NOT_INIT; d is all zero here.
  EXPECT_EQ(zubo_ipc_ai_face_signed_report(&d), OPRT_LOCAL_AI_FACE_NOT_INIT);
  int id = -1;
  EXPECT_EQ(zubo_ipc_ai_face_new_report(&d, &id), OPRT_LOCAL_AI_FACE_NOT_INIT);
  EXPECT_EQ(zubo_ipc_ai_face_update_cloud_face(), OPRT_LOCAL_AI_FACE_NOT_INIT);
  init_detection();
  // The cloud's log so far is taken and dropped.
  cloud_->take_log();

  const std::string face1 = pic_bytes(4000, 1), scene1 = pic_bytes(30000, 2);
  // d is reassigned in place so the call gets its address; 4711 is the face id and 93 the score.
  ASSERT_EQ(zubo_ipc_ai_face_signed_report(&(d = detection(face1, scene1, 4711, 93))), 0);
  const std::string face2 = pic_bytes(5000, 3), scene2 = pic_bytes(20000, 4);
  // A new report without a place for the id returns -1; the same detection is then reported twice.
  EXPECT_EQ(zubo_ipc_ai_face_new_report(&(d = detection(face2, scene2, 0, 87)), nullptr), -1);
  ASSERT_EQ(zubo_ipc_ai_face_new_report(&d, &id), 0);
  EXPECT_EQ(id, 1);  // the cloud's count of new faces so far
  int second = -1;
  // Each new report gets the next count: 1, then 2.
  ASSERT_EQ(zubo_ipc_ai_face_new_report(&d, &second), 0);
  EXPECT_EQ(second, 2);

  // Objects are fetched once and shared by every check below.
  const auto objs = objects();
  const std::vector<Json> signed_bodies = reports("face_signed");
  ASSERT_EQ(signed_bodies.size(), 1u);
  const cJSON* s = signed_bodies[0].get();
  EXPECT_EQ(zubo_test::member_text(s, "v"), "0");
  EXPECT_EQ(zubo_test::member_text(s, "sampleVersion"), "0");
  EXPECT_EQ(zubo_test::member_text(s, "faceId"), "4711");
  const std::string face_name = zubo_test::member_text(s, "face");
  const std::string scene_name = zubo_test::member_text(s, "scene");
  // Both names start with the face path without its slash, then "face_" or "scene_", and end in
  // ".jpg".
  EXPECT_TRUE(face_name.rfind("face/dev01/face_", 0) == 0 && face_name.ends_with(".jpg")) << face_name;
  EXPECT_TRUE(scene_name.rfind("face/dev01/scene_", 0) == 0 && scene_name.ends_with(".jpg")) << scene_name;
  // The decrypted uploads equal the pictures sent.
  EXPECT_EQ(uploaded(objs, face_name), face1);
  EXPECT_EQ(uploaded(objs, scene_name), scene1);

  const std::vector<Json> new_bodies = reports("face_new");
  ASSERT_EQ(new_bodies.size(), 2u);
  // Only the first new report is checked field by field; both take part in the distinct-name check
  // below.
  const cJSON* n = new_bodies[0].get();
  EXPECT_EQ(zubo_test::member_text(n, "angle"), "0");
  EXPECT_EQ(zubo_test::member_text(n, "v"), "0");
  EXPECT_EQ(zubo_test::member_text(n, "sampleVersion"), "0");
  // scores arrives as a JSON string, "87", not a number.
  EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItem(n, "scores")));
  EXPECT_EQ(zubo_test::member_text(n, "scores"), "87");
  EXPECT_EQ(zubo_test::member_text(n, "feature"), "10");
  EXPECT_EQ(uploaded(objs, zubo_test::member_text(n, "face")), face2);
  EXPECT_EQ(uploaded(objs, zubo_test::member_text(n, "scene")), scene2);
  // Reports within one second never share an object: six pictures, six objects.
  std::set<std::string> names = {face_name, scene_name};
  for (const Json& b : new_bodies) {
    names.insert(zubo_test::member_text(b.get(), "face"));
    names.insert(zubo_test::member_text(b.get(), "scene"));
  }
  // Six distinct names and six stored objects: one face and one scene for each of three reports.
  EXPECT_EQ(names.size(), 6u);
  EXPECT_EQ(objs.size(), 6u);
  expect_no_secret_logged();
}

// The body is JSON whatever text the cloud's face path holds.
TEST_F(AiFaceOnline, FacePathWithAQuoteStillGivesValidJson) {
  // In the raw string the path's JSON text is /face/a\"b, so the path itself holds a double quote
  // that the device must escape when it builds the body.
  register_device(storage_config(R"(,"pathConfig":{"face":"/face/a\"b"})"));
  init_detection();
  const std::string face = pic_bytes(300, 5), scene = pic_bytes(400, 6);
  ai_face_detect_t d = detection(face, scene, 12, 50);
  ASSERT_EQ(zubo_ipc_ai_face_signed_report(&d), 0);
  const std::vector<Json> bodies = reports("face_signed");
  ASSERT_EQ(bodies.size(), 1u);
  const std::string face_name = zubo_test::member_text(bodies[0].get(), "face");
  // The body parsed, and its face name keeps the quote.
  EXPECT_EQ(face_name.rfind("face/a\"b/face_", 0), 0u) << face_name;
  EXPECT_EQ(uploaded(objects(), face_name), face);
}

// A failed storage path update or upload: -5 and no report reaches the cloud.
struct Fault {
  // Case name; also the test name and the bucket suffix.
  std::string name;
  std::string config_extra;  // members replacing the configuration's
  std::string fault;         // a fault command, or ""
  bool ca_fetched;           // the bucket host's CA was asked for
  bool put_tried;            // an upload reached the storage stub
};

// Lets gtest print a parameter by its name.
void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class AiFaceFaults : public AiFaceOnline, public ::testing::WithParamInterface<Fault> {};

TEST_P(AiFaceFaults, ReportsFailAndNothingIsReported) {
  const Fault& f = GetParam();
  // A bucket host's CA stays in the process's CA list once fetched: each case has
  // a bucket of its own, whose CA the device has not asked for yet.
  std::string bucket = "zb-faces-" + f.name;
  // Lowercased name, e.g. "zb-faces-put500" for Put500.
  std::transform(bucket.begin(), bucket.end(), bucket.begin(), [](unsigned char c) { return std::tolower(c); });
  // The bucket member follows the case's own extra members.
  register_device(storage_config(f.config_extra + R"(,"bucket":")" + bucket + "\""));
  if (!f.fault.empty()) {
    // Installed before init_detection so it is in place for every call the reports make.
    ASSERT_TRUE(cloud_->ok(f.fault));
  }
  init_detection();
  cloud_->take_log();
  const std::string face = pic_bytes(300, 7), scene = pic_bytes(400, 8);
  ai_face_detect_t d = detection(face, scene, 3, 60);
  // Both reports fail with -5, and the new report leaves id as it was.
  EXPECT_EQ(zubo_ipc_ai_face_signed_report(&d), -5);
  int id = -77;
  EXPECT_EQ(zubo_ipc_ai_face_new_report(&d, &id), -5);
  EXPECT_EQ(id, -77);
  Json log = cloud_->take_log();
  EXPECT_TRUE(entries(log.get(), "api", "zubo.device.ai.face.report").empty());
  EXPECT_TRUE(entries(log.get(), "api", "zubo.device.ai.face.new.stranger.report").empty());
  // The certificate call appears exactly when the case expects the CA fetched; a "storage" entry
  // appears exactly when an upload was tried.
  EXPECT_EQ(entries(log.get(), "api", "zubo.device.domain.certificate.get").empty(), !f.ca_fetched);
  EXPECT_EQ(entries(log.get(), "storage").empty(), !f.put_tried);
  EXPECT_TRUE(reports("face_signed").empty());
  EXPECT_TRUE(reports("face_new").empty());
  // Even a failed upload leaves no object.
  EXPECT_TRUE(objects().empty());
  expect_no_secret_logged();
}

// Token2048, PathConfigWithoutFace and OrderExpired fail before the CA is asked for; EmptyFacePath
// fetches the CA but uploads nothing; CaRefused refuses the certificate thirty times; Put500
// answers uploads with status 500 ten times. The last lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Faults, AiFaceFaults,
    ::testing::Values(
        Fault{"Token2048", R"(,"token":")" + std::string(2048, 'T') + "\"", "", false, false},
        Fault{"PathConfigWithoutFace", R"(,"pathConfig":{"detect":"/detect/dev01"})", "", false, false},
        Fault{"EmptyFacePath", R"(,"pathConfig":{"face":""})", "", true, false},
        Fault{"OrderExpired", "",
              R"({"cmd":"fault","api":"zubo.device.storage.config.get","kind":"error","errorCode":"ORDER_EXPIRED","count":10})",
              false, false},
        Fault{"CaRefused", "",
              R"({"cmd":"fault","api":"zubo.device.domain.certificate.get","kind":"error","errorCode":"NO_CERT","count":30})",
              true, false},
        Fault{"Put500", "", R"({"cmd":"fault","storage":"/","kind":"http_status","status":500,"count":10})", true,
              true}),
    [](const ::testing::TestParamInfo<Fault>& info) { return info.param.name; });

// The acquaintance walk: a stored face is not fetched, plain and encrypted
// pictures reach the application byte for byte, bad elements and a failing
// download are skipped and the walk goes on.
TEST_F(AiFaceOnline, AcquaintancesReachThePictureCallback) {
  // Three pictures of different sizes; secret is served only in encrypted form.
  const std::string plain = pic_bytes(20000, 10), secret = pic_bytes(60000, 11), later = pic_bytes(1000, 12);
  const char kFaceKey[] = "pK7wQ2eR9tY4uI6o";
  int status = -1;
  // sealed is secret encrypted by the cloud's tool under kFaceKey, so the device must decrypt it
  // back to secret.
  const std::string sealed = picture_tool("encrypt", secret, kFaceKey, &status);
  ASSERT_EQ(status, 0);
  // Each file is served by the stub under /files/.
  for (const auto& [name, data] : std::map<std::string, std::string>{
           {"f101.jpg", plain}, {"f102.jpg", plain}, {"f103.bin", sealed}, {"f107.jpg", later}}) {
    ASSERT_TRUE(cloud_->ok(R"({"cmd":"file","name":")" + name + R"(","data":")" + b64(data) + "\"}"));
  }
  const std::string base = std::string("https://pics.") + kDomain + "/files/";
  // Nine elements: 101 is stored locally; 102 is plain; 103 is encrypted with kFaceKey; 104 uses
  // http; 105 has a 15-character key; 106 names a file the stub lacks; 108 gives its id as a
  // string; 109 has no encryption member; 107 comes last to show the walk goes on. Only 102, 103
  // and 107 reach the callback.
  const std::string list =
      "[" + std::string(R"({"id":101,"path":")") + base + R"(f101.jpg","encryption":{}},)" +
      R"({"id":102,"path":")" + base + R"(f102.jpg","encryption":{}},)" + R"({"id":103,"path":")" + base +
      R"(f103.bin","encryption":{"key":")" + kFaceKey + R"("}},)" + R"({"id":104,"path":"http://pics.)" + kDomain +
      R"(/files/f102.jpg","encryption":{}},)" + R"({"id":105,"path":")" + base +
      R"(f102.jpg","encryption":{"key":"pK7wQ2eR9tY4uI6"}},)" + R"({"id":106,"path":")" + base +
      R"(missing.jpg","encryption":{}},)" + R"({"id":"108","path":")" + base + R"(f102.jpg","encryption":{}},)" +
      R"({"id":109,"path":")" + base + R"(f102.jpg"},)" + R"({"id":107,"path":")" + base +
      R"(f107.jpg","encryption":{}}])";
  register_device(storage_config(), list);
  const std::vector<uint8_t> feature(512, 0x42);
  // Having 101 in the local store, with any 512-byte feature, is what makes the walk skip it.
  ASSERT_EQ(zubo_ipc_ai_face_db_add("101", feature.data()), 0);
  init_detection();
  cloud_->take_log();
  ASSERT_EQ(zubo_ipc_ai_face_update_cloud_face(), 0);
  // Exactly three pictures: 102, 103 and 107.
  EXPECT_EQ(g_pictures.size(), 3u);
  EXPECT_EQ(g_pictures[102], plain);
  EXPECT_EQ(g_pictures[103], secret);
  EXPECT_EQ(g_pictures[107], later);
  Json log = cloud_->take_log();
  std::multiset<std::string> fetched;
  // Every file the stub served during the walk, repeats included.
  for (const cJSON* e : entries(log.get(), "file")) fetched.insert(zubo_test::member_text(e, "file"));
  // missing.jpg is tried twice; nothing else that was skipped is fetched.
  EXPECT_EQ(fetched, (std::multiset<std::string>{"f102.jpg", "f103.bin", "missing.jpg", "missing.jpg", "f107.jpg"}));
  expect_no_secret_logged();
  // The per-face key stays out of the log too.
  EXPECT_EQ(g_log.count(kFaceKey), 0u);
}

TEST_F(AiFaceOnline, AcquaintanceListFailures) {
  init_detection();
  // Each case makes the next acquaintance call answer once with the given result; the update must
  // then return -1.
  struct {
    const char* name;
    std::string fault;
    int code;
  } const kCases[] = {
      {"no list member", R"({"cmd":"fault","api":"zubo.device.ai.face.aquaintance.sample.get","kind":"result","result":{"other":[]},"count":1})", -1},
      {"list not an array", R"({"cmd":"fault","api":"zubo.device.ai.face.aquaintance.sample.get","kind":"result","result":{"acquaintance":{}},"count":1})", -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // count 1 limits the fault to this one update.
    ASSERT_TRUE(cloud_->ok(c.fault));
    EXPECT_EQ(zubo_ipc_ai_face_update_cloud_face(), c.code);
  }
  // An error answer also fails the update, with some negative code.
  ASSERT_TRUE(cloud_->ok(R"({"cmd":"fault","api":"zubo.device.ai.face.aquaintance.sample.get","kind":"error","errorCode":"SYSTEM_ERROR","count":1})"));
  EXPECT_LT(zubo_ipc_ai_face_update_cloud_face(), 0);
  // No case delivers a picture.
  EXPECT_TRUE(g_pictures.empty());
}

// Protocol 304 from the cloud reaches the registered face configuration callback.
TEST_F(AiFaceOnline, FaceListMessagesReachTheCallback) {
  init_detection();
  // Callbacks are registered before going online; a fatal failure there ends the test.
  go_online();
  if (HasFatalFailure()) return;
  // Three face configuration messages on protocol 304, in order.
  ASSERT_EQ(cloud_publish(zubo_test::kIn, 304, R"({"action":"add","faceIds":["7","8"]})"), 0);
  ASSERT_EQ(cloud_publish(zubo_test::kIn, 304, R"({"action":"delete","faceIds":["7"]})"), 0);
  ASSERT_EQ(cloud_publish(zubo_test::kIn, 304, R"({"action":"update","faceIds":["8"]})"), 0);
  // Messages are handled asynchronously, so the test waits up to 15 s for three calls.
  ASSERT_TRUE(zubo_test::wait_for([] { return g_calls.snapshot().size() >= 3; }, 15000));
  const std::vector<std::string> calls = g_calls.snapshot();
  ASSERT_EQ(calls.size(), 3u);
  // add and delete pass the ids as JSON array text starting with "["; the order of ids within it
  // is not checked.
  EXPECT_EQ(calls[0].rfind("add [", 0), 0u) << calls[0];
  EXPECT_NE(calls[0].find("\"7\""), std::string::npos);
  EXPECT_NE(calls[0].find("\"8\""), std::string::npos);
  EXPECT_EQ(calls[1].rfind("delete [", 0), 0u) << calls[1];
  // For update the callback gets null ids.
  EXPECT_EQ(calls[2], "update (null)");
}

// Direct downloads: a URL that is not https with a host is refused before any
// request; a picture that does not decrypt is not handed over.
TEST_F(AiFaceOnline, DownloadRefusesBadUrlsAndBadPictures) {
  init_detection();
  // 200 bytes of 'j' that are no picture, to be fetched and then fail decryption.
  ASSERT_TRUE(cloud_->ok(R"({"cmd":"file","name":"junk.bin","data":")" + b64(std::string(200, 'j')) + "\"}"));
  cloud_->take_log();
  // The first three cases are refused before any request; only the fourth reaches the stub. All
  // four return -2.
  struct {
    const char* name;
    std::string url;
    const char* key;
    int code;
  } const kCases[] = {
      {"http", "http://pics.storage.test/files/junk.bin", nullptr, -2},
      {"no host", "https:///files/junk.bin", nullptr, -2},
      {"host of 256", "https://" + std::string(256, 'h') + "/x", nullptr, -2},
      {"not a picture", std::string("https://pics.") + kDomain + "/files/junk.bin", "pK7wQ2eR9tY4uI6o", -2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    face_download_para p{};
    p.face_id = 5;
    // snprintf cuts a longer URL to the field and always terminates it.
    snprintf(p.url, sizeof p.url, "%s", c.url.c_str());
    if (c.key != nullptr) {
      snprintf(p.key, sizeof p.key, "%s", c.key);
      // encrypt is set only together with a key; the other cases are plain downloads.
      p.encrypt = 1;
    }
    EXPECT_EQ(zubo_ipc_ai_face_download_pic(p), c.code);
  }
  EXPECT_TRUE(g_pictures.empty());
  Json log = cloud_->take_log();
  EXPECT_EQ(entries(log.get(), "file").size(), 1u);  // only the picture that does not decrypt
}

}  // namespace

namespace {

// Each ending entry posts the rendered "ai_face" sequence to the online log
// service, which uploads it; the sequence then starts anew.
TEST_F(AiFaceOnline, EndedSequencesReachTheOnlineLog) {
  // Online log service with "/logs" as its path.
  ASSERT_EQ(log_serv_init(nullptr, "/logs"), 0);
  go_online();
  if (HasFatalFailure()) return;
  // Uploads answer 500, so the signed report ends in -5 after its earlier steps ran.
  ASSERT_TRUE(cloud_->ok(R"({"cmd":"fault","storage":"/","kind":"http_status","status":500,"count":10})"));
  init_detection();
  const std::string face = pic_bytes(300, 9), scene = pic_bytes(400, 10);
  ai_face_detect_t d = detection(face, scene, 3, 60);
  EXPECT_EQ(zubo_ipc_ai_face_signed_report(&d), -5);
  const std::string uploaded_line = "upload log_seq success.ai_face";
  // Sequences are uploaded asynchronously; waits up to 15 s for three upload lines.
  ASSERT_TRUE(zubo_test::wait_for([&] { return g_log.count(uploaded_line) >= 3; }, 15000));
  std::vector<std::string> lines;
  for (const std::string& l : g_log.snapshot()) {
    // Each line is cut where the upload text begins, ignoring the log prefix before it.
    if (l.find(uploaded_line) != std::string::npos) lines.push_back(l.substr(l.find(uploaded_line)));
  }
  ASSERT_EQ(lines.size(), 3u);
  // The first sequence holds a single entry.
  EXPECT_NE(lines[0].find("| [1:0]"), std::string::npos) << lines[0];
  // Configuration read, certificate, report begin, face encrypted, upload failed.
  EXPECT_NE(lines[1].find("| [61:-1 | 62:0 | 63:0 | 64:0 | 65:0 | 51:0 | 52:0 | 21:0 | 71:0 | 75:-5]"), std::string::npos) << lines[1];
  // The third sequence's single entry carries the same -5 the report returned.
  EXPECT_NE(lines[2].find("| [24:-5]"), std::string::npos) << lines[2];
}

}  // namespace
