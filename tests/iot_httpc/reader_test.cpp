// The reply reader: sign and members, decryption, unsigned replies, error codes,
// body reading (sized, chunked, limits) and the cloud time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/iot_httpc/reply_forge.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/iot_httpc.h"

namespace {

using iot_test::kKey;
// The plain successful reply that most cases encrypt and sign before reading.
const std::string kOk = "{\"success\":true,\"t\":1700000005,\"result\":{\"httpUrl\":\"http://api.test.local/d.json\"}}";

// Passes the length explicitly, so the reader is told where the text ends rather than finding it.
int read(const std::string& text, const char* key, IotHttpcReply* out) {
  return iot_httpc_read_reply(text.data(), text.size(), key, out);
}

std::string printed(const cJSON* item) {
  char* text = cJSON_PrintUnformatted(item);
  std::string s = text != nullptr ? text : "";
  cJSON_free(text);
  return s;
}

// A fixed sign checks reply_sign, then the reader must decrypt "result" back to the inner object
// and take "t" as the time; the caller deletes out.result.
TEST(IotHttpcReader, ReplyVector) {
  const std::string r = iot_test::encrypt_result(kOk, kKey);
  EXPECT_EQ(iot_test::reply_sign(r, 1700000005, kKey), "334f5b07becd9d32");
  const std::string reply = "{\"t\":1700000005,\"sign\":\"334f5b07becd9d32\",\"result\":\"" + r + "\"}";
  IotHttpcReply out;
  ASSERT_EQ(read(reply, kKey.c_str(), &out), 0);
  EXPECT_EQ(printed(out.result), "{\"httpUrl\":\"http://api.test.local/d.json\"}");
  EXPECT_TRUE(out.has_time);
  EXPECT_EQ(out.time, 1700000005u);
  cJSON_Delete(out.result);
}

// Replies that must not be believed, and failures that keep their codes.
TEST(IotHttpcReader, Table) {
  // One sign over the good cipher text is reused, so a case that alters only "t" or the sign
  // differs from the good reply in just that part.
  const std::string r = iot_test::encrypt_result(kOk, kKey);
  const std::string sign = iot_test::reply_sign(r, 1700000005, kKey);
  std::string upper = sign;
  // The same hex in upper case is refused (-1): the sign is compared by exact text.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const auto wrap = [](const std::string& t, const std::string& s, const std::string& res) {
    return "{\"t\":" + t + ",\"sign\":\"" + s + "\",\"result\":\"" + res + "\"}";
  };
  // "!!!!" cannot be Base64; the text is signed afresh so only the decoding fails.
  const auto bad_b64 = r.substr(0, r.size() - 4) + "!!!!";
  // 12 Base64 characters decode to 9 bytes, less than one 16-byte block.
  const std::string short_cipher = iot_test::encrypt_result("{}", kKey).substr(0, 12);  // 9 bytes
  struct Case {
    const char* name;
    std::string reply;
    int ret;
  };
  // The "wrong key" case shares kKey's first 16 characters, so its AES key is the same and only
  // the sign, made over the whole key, differs. Unsigned replies are refused on success (-1) but
  // keep their error code on failure.
  const std::vector<Case> cases = {
      {"good", wrap("1700000005", sign, r), 0},
      {"sign upper-case", wrap("1700000005", upper, r), -1},
      {"sign short", wrap("1700000005", sign.substr(0, 15), r), -1},
      {"sign long", wrap("1700000005", sign + "0", r), -1},
      {"sign of other time", wrap("1700000006", sign, r), -1},
      {"t missing", "{\"sign\":\"" + sign + "\",\"result\":\"" + r + "\"}", -803},
      {"t a text", wrap("\"1700000005\"", sign, r), -803},
      {"sign missing", "{\"t\":1700000005,\"result\":\"" + r + "\"}", -803},
      {"result missing", "{\"t\":1700000005,\"sign\":\"" + sign + "\"}", -803},
      {"bad Base64", wrap("1700000005", iot_test::reply_sign(bad_b64, 1700000005, kKey), bad_b64), -1},
      {"cipher not whole blocks",
       wrap("1700000005", iot_test::reply_sign(short_cipher, 1700000005, kKey), short_cipher), -1},
      {"wrong key", iot_test::signed_reply(kOk, 1700000005, kKey.substr(0, 16) + "x"), -1},
      {"encrypted under other key",
       [&] {
         // Encrypted under another key yet signed under kKey, so the sign passes and only
         // decryption fails.
         const std::string other = iot_test::encrypt_result(kOk, "0123456789abcdef");
         return wrap("1700000005", iot_test::reply_sign(other, 1700000005, kKey), other);
       }(),
       -1},
      {"plain not JSON", iot_test::signed_reply("not json", 1700000005, kKey), -1},
      {"unsigned success", "{\"e\":false,\"success\":true,\"t\":1700000005,\"result\":{\"key\":\"x\"}}", -1},
      {"unsigned failure", "{\"e\":false,\"success\":false,\"errorCode\":\"GATEWAY_NOT_EXISTS\"}", -927},
      {"not JSON", "<html>502</html>", -802},
      {"empty", "", -802},
      {"failure without code", iot_test::signed_reply("{\"success\":false}", 1, kKey), -803},
  };
  // Each case gets a fresh reply; a result must appear only on success, and cJSON_Delete on null
  // does nothing, so the delete needs no check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IotHttpcReply out;
    EXPECT_EQ(read(c.reply, kKey.c_str(), &out), c.ret);
    EXPECT_EQ(out.result != nullptr, c.ret == 0);
    cJSON_Delete(out.result);
  }
}

// Most codes match whatever their case ("gateway_NOT_exists" gives -927), but "EXPIRE" gives -803
// where "expire" gives -947, and unknown or longer codes such as "DEV_ID_ILLEGAL_X" give -933.
TEST(IotHttpcReader, ErrorCodes) {
  struct Case {
    const char* code;
    const char* extra;
    int ret;
  };
  const Case cases[] = {
      {"dev_id_illegal", "", -946},
      {"Device_Has_Reset_Factory", "", -947},
      {"expire", ",\"errorMsg\":\"token expired\"", -947},
      {"EXPIRE", "", -803},
      {"gateway_NOT_exists", "", -927},
      {"Device_Already_Bind", "", -949},
      {"remote_api_run_unknow_failed", "", -2006},
      {"device_removed", "", -2007},
      {"Api_Or_Api_Version_Wrong", "", -948},
      {"SIGNATURE ERROR", "", -2008},
      {"device_is_not_wrong", "", -2009},
      {"work_no_already_exist", "", -2010},
      {"SOMETHING_NEW", "", -933},
      {"DEV_ID_ILLEGAL_X", "", -933},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The signed and unsigned readings must give the same code for every row.
    const std::string plain =
        std::string("{\"success\":false,\"t\":1700000009,\"errorCode\":\"") + c.code + "\"" + c.extra + "}";
    IotHttpcReply out;
    EXPECT_EQ(read(iot_test::signed_reply(plain, 1700000009, kKey), kKey.c_str(), &out), c.ret);
    // The same failure unsigned keeps its code.
    EXPECT_EQ(read("{\"e\":false," + plain.substr(1), kKey.c_str(), &out), c.ret);
  }
  // Called directly, httpc_err_code gives -1 for this code, though a reply carrying
  // "Device_Already_Bind" reads as -949.
  EXPECT_EQ(httpc_err_code("DEVICE_ALREADY_BIND"), -1);
  // Several order codes share -2002, while "ORDER" alone gives -933.
  EXPECT_EQ(httpc_storage_err_code("order_expired"), -2002);
  EXPECT_EQ(httpc_storage_err_code("Camera_Storage_Order_Unnormal"), -2002);
  EXPECT_EQ(httpc_storage_err_code("CAMERA_STORAGE_ORDER_NOT_EXISTED"), -2002);
  EXPECT_EQ(httpc_storage_err_code("ORDER_NOT_EXISTED"), -2002);
  EXPECT_EQ(httpc_storage_err_code("DEVICE_REMOVED"), -2007);
  EXPECT_EQ(httpc_storage_err_code("ORDER"), -933);
}

// ---- Body reading through the request callback ----

// A scripted body: pieces handed out one per read, then an end or an error.
struct Feed {
  // Handed out in order; a piece longer than a read is split over several reads.
  std::vector<std::string> pieces;
  size_t next = 0;
  // Returned by every read after the pieces run out: 0 ends the body, a negative value is a read
  // error.
  int final_read = 0;  // after the pieces
  // The largest size any read asked for, checked against 2048 for chunked bodies.
  size_t largest_ask = 0;
};
// feed_read gets no pointer to its Feed, so run_cb publishes it here and only one feed can run at
// a time.
Feed* g_feed = nullptr;

// A piece of 5 bytes read with size 2 comes out as 2, 2 and 1, and only the read that empties it
// moves on to the next piece.
int feed_read(HttpSession*, uint8_t* buf, uint32_t size) {
  g_feed->largest_ask = std::max<size_t>(g_feed->largest_ask, size);
  if (g_feed->next == g_feed->pieces.size()) return g_feed->final_read;
  std::string& p = g_feed->pieces[g_feed->next];
  const size_t n = std::min<size_t>(size, p.size());
  memcpy(buf, p.data(), n);
  p.erase(0, n);
  if (p.empty()) ++g_feed->next;
  return static_cast<int>(n);
}

// The last piece may be shorter: 10 characters by 4 give 4, 4 and 2; empty text gives no pieces.
std::vector<std::string> split(const std::string& text, size_t piece) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); i += piece) out.push_back(text.substr(i, piece));
  return out;
}

// Builds the response the HTTP layer would hand over (status 200, the key and result slot in the
// context, feed_read as reader) and runs the common callback on it.
int run_cb(Feed& feed, bool chunked, int content_len, cJSON** result) {
  g_feed = &feed;
  IotHttpcReplyCtx ctx{kKey.c_str(), result};
  HttpInfResponse resp{chunked ? 1 : 0, content_len, nullptr, feed_read, &ctx, 200, nullptr};
  return __httpc_gw_common_cb(&resp);
}

// A signed reply whose plain text is padded to about n bytes with a long result.
std::string reply_of_size(size_t n) {
  // Base64 makes the cipher text about 4/3 as long, so the plain text is 3/4 of n less room for
  // the envelope: n = 204800 gives 153400 'a's and a reply of about 204.7 KB. The 1 keeps a small
  // n from underflowing.
  const std::string filler(n * 3 / 4 > 200 ? n * 3 / 4 - 200 : 1, 'a');
  return iot_test::signed_reply("{\"success\":true,\"t\":1700000005,\"result\":\"" + filler + "\"}", 1700000005,
                                kKey);
}

TEST(IotHttpcReader, Bodies) {
  const std::string good = iot_test::signed_reply(kOk, 1700000005, kKey);
  // Just under the limit, while the 300 KB of spaces is over it.
  const std::string big = reply_of_size(200 * 1024);
  const std::string huge = std::string(300 * 1024, ' ');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    int final_read;
    bool chunked;
    int content_len;
    int ret;
  };
  // A declared length of 300 KB is refused (-3) with no pieces to read. A chunked body of exactly
  // IOT_HTTPC_REPLY_MAX spaces is not refused for size but reaches parsing and fails as not JSON
  // (-802).
  const std::vector<Case> cases = {
      {"sized in one read", {good}, 0, false, static_cast<int>(good.size()), 0},
      {"sized in small reads", split(good, 7), 0, false, static_cast<int>(good.size()), 0},
      {"early end", {good.substr(0, 20)}, 0, false, static_cast<int>(good.size()), -932},
      {"read error", {good.substr(0, 20)}, -11, false, static_cast<int>(good.size()), -918},
      {"sized 300 KB", {}, 0, false, 300 * 1024, -3},
      {"chunked, many chunks", split(big, 100), 0, true, 0, 0},
      {"chunked, one byte pieces", split(good, 1), 0, true, 0, 0},
      {"chunked 300 KB", split(huge, 4096), 0, true, 0, -3},
      {"chunked read error", split(good.substr(0, 50), 10), -11, true, 0, -918},
      {"chunked exactly the limit", split(std::string(IOT_HTTPC_REPLY_MAX, ' '), 2048), 0, true, 0, -802},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The Feed gets its own copy of the pieces, so feed_read's erasing leaves the case intact.
    Feed feed{c.pieces, 0, c.final_read, 0};
    cJSON* result = nullptr;
    EXPECT_EQ(run_cb(feed, c.chunked, c.content_len, &result), c.ret);
    EXPECT_EQ(result != nullptr, c.ret == 0);
    // Chunked bodies must be read at most 2048 bytes at a time, whatever the piece sizes.
    if (c.chunked) {
      EXPECT_LE(feed.largest_ask, 2048u);
    }
    cJSON_Delete(result);
  }
}

TEST(IotHttpcReader, CloudTimeFromReply) {
  // Started first, so the time taken from the reply can be read back.
  uni_time_init();
  // A failure sets the time as well: the reply's "t" is the cloud's clock.
  const std::string reply = iot_test::signed_reply(
      "{\"success\":false,\"t\":1800000000,\"errorCode\":\"GATEWAY_NOT_EXISTS\"}", 1800000000, kKey);
  Feed feed{{reply}, 0, 0, 0};
  // The result slot is null: a failure still sets the clock, and the reader must cope with no
  // slot.
  EXPECT_EQ(run_cb(feed, false, static_cast<int>(reply.size()), nullptr), -927);
  const uint32_t now = uni_time_get_posix();
  // The 60-second window allows for time passing between the read and this check.
  EXPECT_GE(now, 1800000000u);
  EXPECT_LT(now, 1800000000u + 60);
}

}  // namespace
