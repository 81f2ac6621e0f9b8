/*
 * Streams camera media from the ring buffer to a cloud gateway, using encrypted and signed frames,
 * on one detached thread. MQTT requests and the ops entry points store a pending session and a
 * request under g_streamer.mutex. The thread takes that request in TakeRequest and drives a state
 * machine: Connect, then Serve, which selects on the socket and runs Receive for gateway commands
 * and SendPass for outgoing frames. Authentication goes request, gateway challenge, answer,
 * result, and SendMedia interleaves the stream slots only after a 200 result. A failure on a live
 * connection goes through Reconnect with a doubling pause, and Disconnect always ends in IDLE.
 */
#include "zubo_ipc_sdk/TStreamer/tstreamer.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_network.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/text_format.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_ipc_sdk/TStreamer/packager.h"
#include "zubo_ipc_sdk/TStreamer/stream_frame.h"
#include "zubo_ipc_sdk/encrypt/encryptor.h"
#include "zubo_ipc_sdk/moto_mqtt/moto_mqtt.h"
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"
#include "zubo_ipc_sdk/skill/ipc_skill.h"

#ifndef ZUBO_STREAMER_LOCAL_FILE
// With an empty path, a session whose host is "local" fails to connect instead of writing frames
// to a file.
#define ZUBO_STREAMER_LOCAL_FILE ""
#endif

namespace {

// Sleep of an idle thread pass, and also the step in which PauseUnlessAsked looks for posted
// requests.
constexpr uint32_t kIdleSleepMs = 100;
constexpr uint32_t kPassSleepMs = 20;
// select waits at most 10 s, and a timeout simply starts the next pass.
constexpr uint32_t kSelectMs = 10000;
constexpr uint32_t kGwWaitMs = 200;
constexpr uint32_t kMotoRetryMs = 2000;
// Reconnect pauses 100, 200, 400 ms and so on, capped at 30000 ms.
constexpr uint32_t kBackoffFirstMs = 100;
constexpr uint32_t kBackoffMaxMs = 30000;
// A connection that has not reached STREAMING within 30 s of connecting is dropped and retried.
constexpr uint64_t kAuthLimitMs = 30000;
// StopStreaming polls the state at most 1000 / 20 = 50 times.
constexpr uint32_t kStopWaitMs = 1000;
constexpr int kConnectAttempts = 3;
constexpr int kSendTimeoutMs = 10000;
// Send buffer length used when the ring buffer reports no maximum frame size.
constexpr uint32_t kDefaultSendBufLen = 307320;
constexpr int kProtocolModule = 312;
constexpr int kErrRecv = -703;
constexpr int kErrSend = -909;
// A frame handler's verdict: go on, or the gateway refused (reconnect).
constexpr int kRefused = 1;
constexpr char kLocalHost[] = "local";
constexpr int kSlots = 4;

// Pairs a ring-buffer channel with its bit in the session's streamType mask, and tells whether its
// frames use the video field layout.
struct SlotInfo {
  int channel;
  uint32_t bit;
  bool video;
};
// SendMedia visits the slots in this order within a pass.
constexpr SlotInfo kSlotTable[kSlots] = {
    {E_CHANNEL_AUDIO, TSTREAMER_STREAM_AUDIO, false},
    {E_CHANNEL_VIDEO, TSTREAMER_STREAM_MAIN, true},
    {E_CHANNEL_VIDEO_SUB, TSTREAMER_STREAM_SUB, true},
    {2, TSTREAMER_STREAM_THIRD, true},
};

// The single instance handed out by GetTStreamerInstance. Its mutex guards the request, pending
// session, media, keys and callbacks that the entry points share with the thread.
TStreamer g_streamer;
// Serialises initialisation only and is separate from the streamer's own mutex.
std::mutex g_instance_lock;

// Everything of the connection; touched by the streamer thread only.
struct Link {
  int fd = -1;
  bool file = false;
  TStreamerSession session{};
  IpcMediaInfo media{};
  // Copied from the request. When it is non-empty, Connect asks the encryptor to update its key.
  char keyMd5[TSTREAMER_FIELD_MAX + 1] = {};
  char devId[TSTREAMER_DEV_ID_MAX + 1] = {};
  // Copied from the gateway control's key and used to sign and check every frame.
  char hmacKey[TSTREAMER_HMAC_KEY_LEN + 1] = {};
  // Regenerated for each authentication frame that is built; the challenge is checked against the
  // value sent in the request.
  char devRandom[TSTREAMER_FIELD_MAX + 1] = {};
  char gwRandom[STREAM_SIGN_HEX_LEN + 1] = {};
  char gwSignature[STREAM_SIGN_HEX_LEN + 1] = {};
  // Set by a valid challenge, and AuthResult ignores results until it is set.
  bool gwVerified = false;
  bool speakerOn = false;
  // Records which start events were raised, so that Disconnect raises only the matching stops.
  bool streamingRaised = false;
  // Per slot: clear the cloud reader's ring-buffer state before the next read.
  bool restart[kSlots] = {};
  // Per slot: set after a failed send, so the next read passes retry 1 to the ring buffer.
  bool reread[kSlots] = {};
  TalkAudioFrame talk{};  // description from the last speaker command
  // Starting at the last slot makes the first pass of each connection begin at slot 0.
  int lastSlot = kSlots - 1;
  // Highest pts sent on this connection; it decides whether SendMedia moves on to the next slot.
  uint64_t newestPts = 0;
  // Start of the authentication time limit that Serve checks.
  uint64_t connectedAt = 0;
  uint32_t backoffMs = kBackoffFirstMs;
  // Receive progress: bytes of the current frame in recvBuf, its header once read.
  uint32_t recvHave = 0;
  StreamFrameHeader recvHeader{};
  // Send progress of the frame in sendBuf.
  uint32_t sendOffset = 0;
  uint32_t sendRemaining = 0;
  std::unique_ptr<uint8_t[]> sendBuf;
  uint32_t sendBufLen = 0;
  std::unique_ptr<uint8_t[]> recvBuf;
  std::unique_ptr<uint8_t[]> plainBuf;
};

// Never destroyed: the detached thread may still run while the process exits.
Link& g_link = *new Link;

void set_state(TStreamerState s) { g_streamer.state.store(s); }
TStreamerState state() { return static_cast<TStreamerState>(g_streamer.state.load()); }
uint64_t now_ms() { return uni_system_get_ms(); }

// Copies the callback under the lock and calls it outside the lock, so the callback may use entry
// points that take the same mutex.
void raise_event(p2p_transfer_event_e event) {
  P2pEventCb cb;
  {
    std::lock_guard lock(g_streamer.mutex);
    cb = g_streamer.eventCb;
  }
  if (cb == nullptr) return;
  TransferEventSession arg{3};
  cb(event, &arg);
}

// Closes the socket or file and drops any partial receive or send progress and the gateway's
// verified values. It then raises stop events and ends in IDLE, also when no connection was open.
void Disconnect() {
  PR_DEBUG("disconnect");
  Link& l = g_link;
  if (l.fd >= 0) {
    if (l.file) {
      close(l.fd);
    } else {
      unw_close(l.fd);
    }
  }
  l.fd = -1;
  l.recvHave = 0;
  l.sendOffset = l.sendRemaining = 0;
  l.gwVerified = false;
  OPENSSL_cleanse(l.gwSignature, sizeof l.gwSignature);
  OPENSSL_cleanse(l.gwRandom, sizeof l.gwRandom);
  bool registered;
  {
    std::lock_guard lock(g_streamer.mutex);
    registered = g_streamer.eventCb != nullptr;
  }
  if (registered) {
    PR_DEBUG("stop speaker...");
    // Only what was started is stopped: a stray stop would switch off a phone's speaker.
    if (l.speakerOn) raise_event(TRANS_SPEAKER_STOP);
    if (l.streamingRaised) raise_event(TRANS_STREAMING_VIDEO_STOP);
  }
  l.speakerOn = l.streamingRaised = false;
  set_state(TSTREAMER_IDLE);
}

// Sleeps ms in steps, ending early when a request is posted or the streamer is paused.
void PauseUnlessAsked(uint32_t ms) {
  // Example: ms 250 sleeps 100 ms, then 100 ms, then 50 ms, returning early as soon as a request
  // or pause shows up.
  for (uint32_t slept = 0; slept < ms; slept += kIdleSleepMs) {
    {
      std::lock_guard lock(g_streamer.mutex);
      if (g_streamer.request != TSTREAMER_REQ_NONE || g_streamer.paused.load() != 0) return;
    }
    uni_system_sleep(std::min(kIdleSleepMs, ms - slept));
  }
}

// A failure on an established connection: a new connection with the same
// request after a pause that doubles up to 30 s until the gateway streams again.
void Reconnect() {
  Disconnect();
  set_state(TSTREAMER_CONNECT);
  PauseUnlessAsked(g_link.backoffMs);
  // Doubled after the pause, so successive failures wait 100, 200 … 25600 ms, and the tenth waits
  // 30000 ms because 51200 is capped.
  g_link.backoffMs = std::min(g_link.backoffMs * 2, kBackoffMaxMs);
}

// ---- Sending ----------------------------------------------------------------

// Sends what is left of the frame in the send buffer: 1 all out, 0 some left
// (the socket would block), negative on failure.
int Flush() {
  Link& l = g_link;
  while (l.sendRemaining > 0) {
    const uint8_t* at = l.sendBuf.get() + l.sendOffset;
    // A local file uses write and a socket uses unw_send. A blocked send keeps sendOffset and
    // sendRemaining, so the next writable pass resumes mid-frame.
    const int n = l.file ? static_cast<int>(write(l.fd, at, l.sendRemaining))
                         : unw_send(l.fd, at, static_cast<int>(l.sendRemaining));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        PR_TRACE("send would block, %u bytes kept", l.sendRemaining);
        return 0;
      }
      return kErrSend;
    }
    l.sendOffset += static_cast<uint32_t>(n);
    l.sendRemaining -= static_cast<uint32_t>(n);
  }
  // Reset only once the whole frame is out.
  l.sendOffset = 0;
  return 1;
}

// Header, signature and length of a frame whose fields (part bytes) and
// ciphertext stand in the send buffer; the frame's total length.
uint32_t Seal(uint32_t type, uint32_t part, uint32_t cipherLen, const uint8_t* iv) {
  uint8_t* f = g_link.sendBuf.get();
  // The length field counts everything after the header: the extra fields, the ciphertext and the
  // signature.
  StreamEncodeHeader(f, type, part - STREAM_HEADER_LEN + cipherLen + STREAM_SIG_LEN, iv);
  // StreamFrameSign is given the first part bytes and the last ciphertext block, and writes the
  // signature right after the ciphertext.
  StreamFrameSign(g_link.hmacKey, f, part, f + part + cipherLen - STREAM_BLOCK_LEN, f + part + cipherLen);
  return part + cipherLen + STREAM_SIG_LEN;
}

// Builds an authentication frame (id 0 request, id 2 answer) into the send
// buffer: its length, 0 when none could be built.
uint32_t PrepareAuthBuffer(uint32_t cmdId, int status) {
  PR_DEBUG("prepare auth cmdID %u status %d", cmdId, status);
  Link& l = g_link;
  uint8_t* f = l.sendBuf.get();
  // The command id goes right after the header, and the session id follows at offset 32,
  // zero-padded to STREAM_ID_LEN.
  StreamPutBe32(f + STREAM_HEADER_LEN, cmdId);
  memset(f + 32, 0, STREAM_ID_LEN);
  memcpy(f + 32, l.session.sessionId, strnlen(l.session.sessionId, STREAM_ID_LEN));
  uni_system_get_random_str(l.devRandom, TSTREAMER_FIELD_MAX);
  l.devRandom[TSTREAMER_FIELD_MAX] = '\0';
  std::string payload;
  if (cmdId == STREAM_CMD_AUTH_REQUEST) {
    // The request hands the gateway the fresh device random, which its challenge must sign.
    payload = text_printf("{\"devId\":\"%s\",\"authorization\":\"random=%s\"}", l.devId, l.devRandom);
  } else if (cmdId == STREAM_CMD_AUTH_ANSWER) {
    // The answer signs user, session id, device id, and the gateway's signature and random from
    // the verified challenge, using the session password.
    const std::string toSign = text_printf("%s:%s:%s:%s:%s", l.session.user, l.session.sessionId, l.devId,
                                           l.gwSignature, l.gwRandom);
    char sign[STREAM_SIGN_HEX_LEN + 1];
    CalculateSignature(l.session.password, toSign.c_str(), toSign.size(), sign);
    payload = text_printf("{\"devId\":\"%s\",\"statuscode\":%d,\"authorization\":\"signature=%s\"}", l.devId, status,
                          sign);
  } else {
    PR_ERR("unsupported cmd ID: %u", cmdId);
    return 0;
  }
  uint8_t iv[STREAM_IV_LEN];
  uint32_t cipherLen = 0;
  const int rc = g_streamer.encryptor->Encrypt(reinterpret_cast<const uint8_t*>(payload.data()),
                                               static_cast<uint32_t>(payload.size()), f + STREAM_CMD_PART, &cipherLen,
                                               iv);
  // The plain JSON holds the random and the signature, so it is wiped once encrypted.
  OPENSSL_cleanse(payload.data(), payload.size());
  // A ciphertext shorter than one block leaves Seal no last block to sign.
  if (rc != 0 || cipherLen < STREAM_BLOCK_LEN) {
    PR_ERR("encrypt auth message fail %d", rc);
    return 0;
  }
  PR_DEBUG("auth message size=%u+%u+%u+%u", STREAM_HEADER_LEN, STREAM_CMD_BARE, cipherLen, STREAM_SIG_LEN);
  return Seal(STREAM_FRAME_CMD, STREAM_CMD_PART, cipherLen, iv);
}

bool ChannelUsable(int channel) {
  const bool enabled = g_link.media.channel_enable[channel] != 0;
  // The inited flag is read atomically with acquire order, because it is set outside this thread.
  return enabled && std::atomic_ref(g_ringBufferChannels[channel].inited).load(std::memory_order_acquire) != 0;
}

// Node fields taken before the frame is built. data still points into the ring buffer, which is
// why SendMedia checks the frame is intact after encryption.
struct NodeCopy {
  uint32_t type;
  const uint8_t* data;
  uint32_t size;
  uint64_t pts;
  uint64_t timestamp;
  uint32_t seqNo;
};

// Builds the media frame of a node into the send buffer: its length, 0 when
// the data could not be encrypted.
uint32_t BuildMediaFrame(int slot, const NodeCopy& node) {
  Link& l = g_link;
  const SlotInfo& s = kSlotTable[slot];
  uint8_t* f = l.sendBuf.get();
  uint32_t part;
  // The stream bit and sequence number follow the header. Video and audio then lay out different
  // fields, so their part lengths differ.
  StreamPutBe32(f + 28, s.bit);
  StreamPutBe32(f + 32, node.seqNo);
  if (s.video) {
    part = STREAM_VIDEO_PART;
    StreamPutBe32(f + 36, node.type);
    StreamPutBe32(f + 40, static_cast<uint32_t>(l.media.video_codec[s.channel]));
    StreamPutBe32(f + 44, static_cast<uint32_t>(l.media.video_width[s.channel]));
    StreamPutBe32(f + 48, static_cast<uint32_t>(l.media.video_height[s.channel]));
    StreamPutBe32(f + 52, static_cast<uint32_t>(l.media.video_fps[s.channel]));
    StreamPutBe64(f + 56, node.timestamp);
    StreamPutBe64(f + 64, node.pts);
  } else {
    part = STREAM_AUDIO_PART;
    StreamPutBe32(f + 36, static_cast<uint32_t>(l.media.audio_databits[s.channel]));
    StreamPutBe32(f + 40, static_cast<uint32_t>(l.media.audio_sample[s.channel]));
    StreamPutBe32(f + 44, static_cast<uint32_t>(l.media.audio_codec[s.channel]));
    StreamPutBe32(f + 48, 0);
    StreamPutBe64(f + 52, node.timestamp);
    StreamPutBe64(f + 60, node.pts);
  }
  uint8_t iv[STREAM_IV_LEN];
  uint32_t cipherLen = 0;
  if (g_streamer.encryptor->Encrypt(node.data, node.size, f + part, &cipherLen, iv) != 0 ||
      cipherLen < STREAM_BLOCK_LEN) {
    PR_ERR("encrypt fail");
    return 0;
  }
  // Video frames use the node's frame type as the frame type, and audio frames use a fixed one.
  return Seal(s.video ? node.type : static_cast<uint32_t>(STREAM_FRAME_AUDIO), part, cipherLen, iv);
}

// One pass over the stream slots, interleaving them by presentation time.
// Negative on a send failure.
int SendMedia() {
  Link& l = g_link;
  // A pass resumes after the last slot served and stops at the end of the table. With lastSlot 1
  // it visits slots 2 and 3, and slots 0 and 1 wait for the next pass.
  for (int slot = (l.lastSlot + 1) % kSlots; slot < kSlots;) {
    const SlotInfo& s = kSlotTable[slot];
    // Slots that were not requested, or whose channel is disabled or not yet initialised, are
    // skipped, and lastSlot moves past them.
    if ((l.session.streamType & s.bit) == 0 || !ChannelUsable(s.channel)) {
      l.lastSlot = slot++;
      continue;
    }
    // A pending restart clears the reader's ring-buffer state before this read.
    if (l.restart[slot]) zubo_ipc_ring_buffer_clean_user_state(s.channel, E_USER_CLOUD_STREAMER);
    const int retry = l.reread[slot] ? 1 : 0;
    ring_buffer_node_t* node = s.video ? zubo_ipc_ring_buffer_get_video_frame(s.channel, E_USER_CLOUD_STREAMER, retry)
                                       : zubo_ipc_ring_buffer_get_audio_frame(s.channel, E_USER_CLOUD_STREAMER, retry);
    if (node == nullptr) {
      ++slot;
      continue;
    }
    const NodeCopy copy{node->type, node->data, node->size, node->pts, node->timestamp, node->seqNo};
    if (copy.type != E_VIDEO_PB_FRAME && copy.type != E_VIDEO_I_FRAME && copy.type != E_AUDIO_FRAME) {
      PR_ERR("node type wrong");
      uni_system_sleep(kPassSleepMs);
      ++slot;
      continue;
    }
    // A frame that cannot fit the send buffer with the framing overhead is skipped. For video the
    // reader is also restarted; for audio only this frame is lost.
    if (copy.size + STREAM_FRAME_OVERHEAD > l.sendBufLen) {
      PR_ERR("channel[%d] frame of %u bytes over the send buffer, skipped", s.channel, copy.size);
      l.restart[slot] = s.video;
      ++slot;
      continue;
    }
    const uint32_t len = BuildMediaFrame(slot, copy);
    if (len == 0) {
      ++slot;
      continue;
    }
    // Checked after encryption: if the ring buffer overwrote the frame meanwhile, the built frame
    // is discarded and the slot restarts.
    if (zubo_ipc_ring_buffer_frame_intact(s.channel, E_USER_CLOUD_STREAMER) == 0) {
      PR_DEBUG("channel[%d] frame overwritten while read, restart", s.channel);
      l.restart[slot] = true;
      ++slot;
      continue;
    }
    l.restart[slot] = l.reread[slot] = false;
    l.lastSlot = slot;
    // Only a frame that raises newestPts moves on to the next slot. An older frame keeps the loop
    // on this slot, so a slot that is behind in time catches up before the others send again.
    const bool newest = copy.pts > l.newestPts;
    if (newest) l.newestPts = copy.pts;
    l.sendOffset = 0;
    l.sendRemaining = len;
    const int rc = Flush();
    if (rc < 0) {
      PR_ERR("channel[%d] send data fail ret %d", s.channel, rc);
      // The next read of this slot asks the ring buffer again with retry set.
      l.reread[slot] = true;
      return rc;
    }
    // Blocked: the rest stays in sendBuf, and since lastSlot is this slot, the next media pass
    // starts after it.
    if (rc == 0) return 0;
    if (newest) ++slot;
  }
  return 0;
}

// One writable pass: negative on a send failure.
int SendPass() {
  Link& l = g_link;
  // An unfinished frame is sent first, and nothing new is built until it is fully out.
  if (l.sendRemaining > 0) {
    const int rc = Flush();
    if (rc <= 0) return rc;
  }
  const TStreamerState s = state();
  if (s == TSTREAMER_CONNECTED || s == TSTREAMER_GW_VERIFIED) {
    const uint32_t len = s == TSTREAMER_CONNECTED ? PrepareAuthBuffer(STREAM_CMD_AUTH_REQUEST, 0)
                                                  : PrepareAuthBuffer(STREAM_CMD_AUTH_ANSWER, 200);
    // Moving to WAITING before the send means each authentication frame is built once; the
    // gateway's reply moves the state on.
    set_state(TSTREAMER_WAITING);
    if (len == 0) return 0;
    l.sendOffset = 0;
    l.sendRemaining = len;
    const int rc = Flush();
    // A blocked authentication frame is finished by Flush on a later pass.
    return rc < 0 ? rc : 0;
  }
  return s == TSTREAMER_STREAMING ? SendMedia() : 0;
}

// ---- Receiving ---------------------------------------------------------------

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Accepts the challenge only if its signature equals the device's own signature over user, session
// id, device id and the random sent in the request. Any mismatch only logs, leaving the connection
// to the 30 s limit.
void CheckServerAuthInfo(const cJSON* payload) {
  Link& l = g_link;
  const cJSON* auth = cJSON_GetObjectItemCaseSensitive(payload, "authorization");
  if (!cJSON_IsString(auth)) {
    PR_ERR("no authorization exist for response method");
    return;
  }
  std::string signature, random;
  // The random must also fit in gwRandom.
  if (!StreamParseAuthInfo(auth->valuestring, &signature, &random) || random.size() > STREAM_SIGN_HEX_LEN) {
    PR_ERR("unexpected format authinfo");
    return;
  }
  const std::string toSign = text_printf("%s:%s:%s:%s", l.session.user, l.session.sessionId, l.devId, l.devRandom);
  char expected[STREAM_SIGN_HEX_LEN + 1];
  CalculateSignature(l.session.password, toSign.c_str(), toSign.size(), expected);
  const bool match = StreamSignatureEqual(expected, signature);
  OPENSSL_cleanse(expected, sizeof expected);
  if (!match) {
    PR_ERR("sign not match");
    return;
  }
  // A challenge during streaming starts the time limit of the authentication anew.
  if (state() == TSTREAMER_STREAMING) l.connectedAt = now_ms();
  // Both values are kept for the answer frame, which SendPass builds once the state is
  // GW_VERIFIED.
  snprintf(l.gwSignature, sizeof l.gwSignature, "%s", signature.c_str());
  snprintf(l.gwRandom, sizeof l.gwRandom, "%s", random.c_str());
  l.gwVerified = true;
  PR_DEBUG("check server sign PASS");
  set_state(TSTREAMER_GW_VERIFIED);
}

// Returns 0 to keep the connection and kRefused to make Serve reconnect. Codes other than 200 and
// 401 change nothing.
int AuthResult(const cJSON* payload) {
  const cJSON* code = cJSON_GetObjectItemCaseSensitive(payload, "statuscode");
  if (!cJSON_IsNumber(code)) {
    PR_ERR("no statuscode exist for complete method");
    return 0;
  }
  Link& l = g_link;
  if (!l.gwVerified) {
    PR_ERR("auth result before the gateway was verified, ignored");
    return 0;
  }
  if (code->valueint == 200) {
    PR_DEBUG("auth complete, 200 OK");
    set_state(TSTREAMER_STREAMING);
    // Every slot restarts its reader, pts ordering begins anew, and the backoff returns to its
    // first step.
    for (bool& r : l.restart) r = true;
    l.newestPts = 0;
    l.backoffMs = kBackoffFirstMs;
    l.streamingRaised = true;
    raise_event(TRANS_STREAMING_VIDEO_START);
  } else if (code->valueint == 401) {
    PR_ERR("auth 401 fail");
    return kRefused;
  }
  return 0;
}

// A mask equal to the current one changes nothing. Slots whose bit is dropped are marked to
// restart, so a later re-enable reads from fresh reader state.
void SetStreamType(const cJSON* payload) {
  const cJSON* type = cJSON_GetObjectItemCaseSensitive(payload, "streamType");
  if (!cJSON_IsNumber(type) || type->valuedouble < 0) {
    PR_ERR("no streamType exist");
    return;
  }
  Link& l = g_link;
  // The cast truncates, so 3.7 becomes mask 3.
  const auto mask = static_cast<uint32_t>(type->valuedouble);
  PR_DEBUG("set streamType to %u", mask);
  if (mask == l.session.streamType) return;
  l.session.streamType = mask;
  for (int slot = 0; slot < kSlots; ++slot) {
    if ((mask & kSlotTable[slot].bit) == 0) l.restart[slot] = true;
  }
}

// Returns fallback when the member is missing, not a number, or negative.
uint32_t NumberMember(const cJSON* obj, const char* name, uint32_t fallback) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  return cJSON_IsNumber(item) && item->valuedouble >= 0 ? static_cast<uint32_t>(item->valuedouble) : fallback;
}

void SetSpeaker(const cJSON* payload) {
  Link& l = g_link;
  const cJSON* sid = cJSON_GetObjectItemCaseSensitive(payload, "sessionId");
  if (!cJSON_IsString(sid)) {
    PR_ERR("no sessionId exist");
    return;
  }
  // Commands for any other session are ignored.
  if (strcmp(sid->valuestring, l.session.sessionId) != 0) {
    PR_ERR("sessionId error");
    return;
  }
  // Codec members missing from the command keep the values from the previous speaker command.
  if (const cJSON* codec = cJSON_GetObjectItemCaseSensitive(payload, "audioCodec"); cJSON_IsObject(codec)) {
    l.talk.codec = NumberMember(codec, "codecType", l.talk.codec);
    l.talk.sample_rate = NumberMember(codec, "sample", l.talk.sample_rate);
    l.talk.databits = NumberMember(codec, "dateBit", l.talk.databits);
    l.talk.channel = NumberMember(codec, "channels", l.talk.channel);
  }
  const cJSON* status = cJSON_GetObjectItemCaseSensitive(payload, "status");
  if (!cJSON_IsNumber(status)) {
    PR_ERR("no status exist");
    return;
  }
  l.speakerOn = status->valueint != 0;
  PR_DEBUG("set speaker %s", l.speakerOn ? "on" : "off");
  raise_event(l.speakerOn ? TRANS_SPEAKER_START : TRANS_SPEAKER_STOP);
}

// STREAM_CMD_END ends the session without parsing. Other ids need a JSON object, and an unknown id
// disconnects at once. Only AuthResult can return non-zero.
int ParseCmdFrame(uint32_t id, const uint8_t* payload, uint32_t len) {
  PR_DEBUG("receive cmd frame id %u", id);
  if (id == STREAM_CMD_END) {
    set_state(TSTREAMER_DISCONNECT);
    return 0;
  }
  // The deleter frees the parsed tree on every return path.
  const Json json(cJSON_ParseWithLength(reinterpret_cast<const char*>(payload), len), cJSON_Delete);
  if (!cJSON_IsObject(json.get())) {
    PR_ERR("json parse fail");
    return 0;
  }
  switch (id) {
    case STREAM_CMD_AUTH_CHALLENGE:
      CheckServerAuthInfo(json.get());
      return 0;
    case STREAM_CMD_AUTH_RESULT:
      return AuthResult(json.get());
    case STREAM_CMD_STREAM_TYPE:
      SetStreamType(json.get());
      return 0;
    case STREAM_CMD_SPEAKER:
      SetSpeaker(json.get());
      return 0;
    default:
      PR_ERR("unknow cmd ID: %u", id);
      Disconnect();
      return 0;
  }
}

// Checks a received frame's signature over its first part bytes and decrypts
// its ciphertext (from part to the signature) into the plain buffer: the
// plain length, or -1 when the frame is dropped.
int OpenFrame(uint32_t part) {
  Link& l = g_link;
  const uint8_t* f = l.recvBuf.get();
  // The frame's total size is the header plus its length field, and the signature sits in the last
  // STREAM_SIG_LEN bytes.
  const uint32_t total = STREAM_HEADER_LEN + l.recvHeader.length;
  const uint32_t cipherLen = total - part - STREAM_SIG_LEN;
  const uint8_t* sig = f + total - STREAM_SIG_LEN;
  // Ciphertext must be whole blocks: a length of 3 × STREAM_BLOCK_LEN passes, and one byte more is
  // dropped.
  if (cipherLen % STREAM_BLOCK_LEN != 0) {
    PR_ERR("ciphertext of partial blocks, dropped");
    return -1;
  }
  // The signature is checked before decryption, so a frame with a bad signature is never
  // decrypted.
  if (CheckRecvSignature(l.hmacKey, f, part, sig - STREAM_BLOCK_LEN, sig) == 0) {
    PR_ERR("Signature error!");
    return -1;
  }
  uint32_t plainLen = 0;
  if (g_streamer.encryptor->Decrypt(f + part, cipherLen, l.plainBuf.get(), &plainLen, l.recvHeader.iv) != 0) {
    PR_ERR("decrypt fail, dropped");
    return -1;
  }
  return static_cast<int>(plainLen);
}

int HandleFrame() {
  Link& l = g_link;
  const StreamFrameHeader& h = l.recvHeader;
  // Video frames from the gateway are read and ignored.
  if (h.type == STREAM_FRAME_P || h.type == STREAM_FRAME_I) return 0;
  if (h.type == STREAM_FRAME_AUDIO) {
    if (state() != TSTREAMER_STREAMING) {
      PR_ERR("Not auth ready for receive audio data");
      return 0;
    }
    const int len = OpenFrame(STREAM_AUDIO_PART);
    if (len < 0) return 0;
    P2pTalkAudioCb cb;
    {
      std::lock_guard lock(g_streamer.mutex);
      cb = g_streamer.audioCb;
    }
    if (cb == nullptr) return 0;
    // Each talk frame takes its description from the last speaker command and points into the
    // plain buffer, which the next received frame overwrites.
    TalkAudioFrame frame = l.talk;
    frame.data = l.plainBuf.get();
    frame.size = static_cast<uint32_t>(len);
    cb(&frame, 3);
    return 0;
  }
  const uint32_t id = StreamGetBe32(l.recvBuf.get() + STREAM_HEADER_LEN);
  // A command of bare length carries no encrypted payload.
  if (h.length == STREAM_CMD_BARE) return ParseCmdFrame(id, nullptr, 0);
  const int len = OpenFrame(STREAM_CMD_PART);
  if (len < 0) return 0;
  const int rc = ParseCmdFrame(id, l.plainBuf.get(), static_cast<uint32_t>(len));
  // Command plaintext can carry authorization data, so it is wiped after parsing.
  OPENSSL_cleanse(l.plainBuf.get(), static_cast<size_t>(len));
  return rc;
}

// Relies on enum order: every state from CONNECTED through STREAMING counts as a live connection.
bool Serving() {
  const TStreamerState s = state();
  return s >= TSTREAMER_CONNECTED && s <= TSTREAMER_STREAMING;
}

// Reads frames until the socket would block: 0, kRefused, or a negative failure.
int Receive() {
  Link& l = g_link;
  while (Serving()) {
    const bool body = l.recvHave >= STREAM_HEADER_LEN;
    // Reads in two steps, first up to the header and then up to the header plus its length. With
    // recvHave equal to the header length and a length field of L, want is L.
    const uint32_t want = (body ? STREAM_HEADER_LEN + l.recvHeader.length : STREAM_HEADER_LEN) - l.recvHave;
    if (want > 0) {
      const int n = unw_recv(l.fd, l.recvBuf.get() + l.recvHave, static_cast<int>(want));
      // A read of 0 bytes means the gateway closed the connection.
      if (n == 0) {
        PR_ERR("service stopped by server!");
        return kErrRecv;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        PR_ERR("remote service reset!");
        return kErrRecv;
      }
      l.recvHave += static_cast<uint32_t>(n);
    }
    // The header is decoded and checked once, when its last byte arrives; a bad type or length
    // ends the connection.
    if (!body && l.recvHave == STREAM_HEADER_LEN) {
      l.recvHeader = StreamDecodeHeader(l.recvBuf.get());
      const int rc = StreamCheckHeader(l.recvHeader);
      if (rc == STREAM_ERR_TYPE) PR_ERR("receive unknown frame type %u", l.recvHeader.type);
      if (rc == STREAM_ERR_LENGTH) PR_ERR("frame len error!!!! type %u len %u", l.recvHeader.type, l.recvHeader.length);
      if (rc != 0) return rc;
    }
    // A complete frame resets the progress before handling. The loop then rechecks Serving, so an
    // end or unknown command stops further reads.
    if (l.recvHave >= STREAM_HEADER_LEN && l.recvHave == STREAM_HEADER_LEN + l.recvHeader.length) {
      l.recvHave = 0;
      const int rc = HandleFrame();
      if (rc != 0) return rc;
    }
  }
  return 0;
}

// ---- The thread ----------------------------------------------------------------

void Connect() {
  Link& l = g_link;
  // The encryptor is fetched again for each connection, and its key is updated when the request
  // carried a key digest.
  g_streamer.encryptor = GetEncryptorInstance();
  if (l.keyMd5[0] != '\0') g_streamer.encryptor->CheckAndUpdateEncKey(l.keyMd5);
  PR_DEBUG("connect to %s:%u", l.session.host, l.session.port);
  l.recvHave = 0;
  l.sendOffset = l.sendRemaining = 0;
  l.gwVerified = false;
  l.lastSlot = kSlots - 1;
  // The host "local" writes frames into a file instead of a socket. The file is write-only, so
  // Serve never selects it for reading.
  if (strcmp(l.session.host, kLocalHost) == 0) {
    const char* path = ZUBO_STREAMER_LOCAL_FILE;
    l.fd = path[0] != '\0' ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
    if (l.fd < 0) {
      PR_ERR("fail to open %s, errno %d", path[0] != '\0' ? path : "(no local file set)", errno);
      set_state(TSTREAMER_IDLE);
      return;
    }
    l.file = true;
  } else {
    UnwConn conn{};
    const int rc = unw_connect_to_domain(&conn, l.session.host, static_cast<uint16_t>(l.session.port),
                                         kConnectAttempts, kSendTimeoutMs);
    if (rc != 0) {
      PR_ERR("fail to connect to server, ret %d", rc);
      set_state(TSTREAMER_IDLE);
      return;
    }
    l.fd = conn.sockfd;
    l.file = false;
    // Non-blocking, so Receive and Flush return on EAGAIN instead of stalling the thread.
    unw_set_block(l.fd, 0);
  }
  l.connectedAt = now_ms();
  PR_DEBUG("connect success, ready to start auth");
  set_state(TSTREAMER_CONNECTED);
}

void Serve() {
  Link& l = g_link;
  // Until STREAMING the connection has 30 s: connected at t and still WAITING at t + 30001 ms, it
  // reconnects.
  if (state() != TSTREAMER_STREAMING && now_ms() - l.connectedAt > kAuthLimitMs) {
    PR_ERR("gateway did not start streaming in time");
    Reconnect();
    return;
  }
  fd_set rd, wr;
  FD_ZERO(&rd);
  FD_ZERO(&wr);
  if (!l.file) FD_SET(l.fd, &rd);
  FD_SET(l.fd, &wr);
  // select takes the highest descriptor plus one.
  const int n = unw_select(l.fd + 1, &rd, &wr, nullptr, kSelectMs);
  if (n < 0) {
    PR_ERR("Select failed,errno:%d", errno);
    Reconnect();
    return;
  }
  if (n == 0) {
    PR_DEBUG("select timeout");
    return;
  }
  if (FD_ISSET(l.fd, &rd)) {
    const int rc = Receive();
    if (rc != 0) {
      PR_ERR("recv failed: ret(%d) status(%u)", rc, static_cast<unsigned>(state()));
      Reconnect();
      return;
    }
  }
  // Receive may have closed the link on an unknown command, or left the serving states on an end
  // command, so no send follows then.
  if (l.fd < 0 || !Serving()) return;
  if (FD_ISSET(l.fd, &wr)) {
    const int rc = SendPass();
    if (rc < 0) {
      PR_ERR("send failed: ret(%d) status(%u)", kErrSend, static_cast<unsigned>(state()));
      Reconnect();
      return;
    }
    // A short pause after each writable pass keeps the loop from spinning while the socket stays
    // writable.
    uni_system_sleep(kPassSleepMs);
  }
}

// Takes a posted request.
void TakeRequest() {
  std::unique_lock lock(g_streamer.mutex);
  // A pause or stop wins over a new request and is consumed here, taking a live session to
  // DISCONNECT.
  if (g_streamer.paused.load() != 0 || g_streamer.request == TSTREAMER_REQ_STOP) {
    if (state() != TSTREAMER_IDLE) set_state(TSTREAMER_DISCONNECT);
    g_streamer.request = TSTREAMER_REQ_NONE;
    return;
  }
  if (g_streamer.request != TSTREAMER_REQ_NEW) return;
  // The new request stays posted while the running session is ended.
  if (state() != TSTREAMER_IDLE) {
    // The running session ends first; the request is taken on the next pass.
    set_state(TSTREAMER_DISCONNECT);
    // Unlocked first because Disconnect takes the same mutex to read the callback.
    lock.unlock();
    Disconnect();
    return;
  }
  Link& l = g_link;
  // The thread works on its own copies, so later MQTT messages change only the pending values.
  l.session = g_streamer.pending;
  l.media = g_streamer.media;
  memcpy(l.keyMd5, g_streamer.keyMd5, sizeof l.keyMd5);
  g_streamer.request = TSTREAMER_REQ_NONE;
  l.backoffMs = kBackoffFirstMs;
  set_state(TSTREAMER_CONNECT);
}

// Copies the device id and HMAC key from the gateway control. Returns false until the id is set
// and the key has at least TSTREAMER_HMAC_KEY_LEN bytes.
bool TakeIdentity() {
  const GwCntl* gw = get_gw_cntl();
  if (gw == nullptr || gw->gw_if.id[0] == '\0' || strnlen(gw->gw_ai.lckey, sizeof gw->gw_ai.lckey) <
                                                      static_cast<size_t>(TSTREAMER_HMAC_KEY_LEN)) {
    return false;
  }
  snprintf(g_link.devId, sizeof g_link.devId, "%s", gw->gw_if.id);
  memcpy(g_link.hmacKey, gw->gw_ai.lckey, TSTREAMER_HMAC_KEY_LEN);
  g_link.hmacKey[TSTREAMER_HMAC_KEY_LEN] = '\0';
  return true;
}

void ThreadStreaming(void*) {
  PR_DEBUG("ThreadStreaming thread start");
  while (!TakeIdentity()) {
    PR_DEBUG("wait gw init ...");
    uni_system_sleep(kGwWaitMs);
  }
  while (g_streamer.moto->ops.MotoMqttCheck(g_streamer.moto) != 0) uni_system_sleep(kMotoRetryMs);
  for (;;) {
    // Requests are taken at the top of every pass, so a stop or pause is seen within one pass
    // before the state's step runs.
    TakeRequest();
    switch (state()) {
      case TSTREAMER_IDLE:
        uni_system_sleep(kIdleSleepMs);
        break;
      case TSTREAMER_DISCONNECT:
        Disconnect();
        break;
      case TSTREAMER_CONNECT:
        Connect();
        break;
      default:
        Serve();
        break;
    }
  }
}

// ---- Entry points ------------------------------------------------------------

int SetMediaSetting(const IpcMediaInfo* media) {
  if (media == nullptr) return -2;
  std::lock_guard lock(g_streamer.mutex);
  // Read by TakeRequest for the next session and by FillCloudGwSkills.
  g_streamer.media = *media;
  return 0;
}

// Enables the cloud gateway skill and publishes, as extra skill text, the main and sub video
// streams and the audio channel from the stored media setting.
int FillCloudGwSkills() {
  IpcMediaInfo m;
  {
    std::lock_guard lock(g_streamer.mutex);
    m = g_streamer.media;
  }
  const auto video = [&m](int stream, int ch) {
    return text_printf(R"({"streamType":%d,"codecType":%d,"sampleRate":%d,"profileId":"","width":%d,"height":%d})",
                       stream, m.video_codec[ch], m.video_freq[ch], m.video_width[ch], m.video_height[ch]);
  };
  const std::string skills = text_printf(
      R"("videos":[%s,%s],"audios":[{"codecType":%d,"sampleRate":%d,"dataBit":%d,"channels":1}])",
      video(TSTREAMER_STREAM_MAIN, E_CHANNEL_VIDEO).c_str(), video(TSTREAMER_STREAM_SUB, E_CHANNEL_VIDEO_SUB).c_str(),
      m.audio_codec[E_CHANNEL_AUDIO], m.audio_sample[E_CHANNEL_AUDIO], m.audio_databits[E_CHANNEL_AUDIO]);
  const int32_t on = 1;
  zubo_ipc_skill_enable(IPC_SKILL_CLOUD_GW, &on);
  zubo_ipc_skill_enable(IPC_SKILL_EXTRA, skills.c_str());
  PR_DEBUG("CLOUD GW skill info:%s", skills.c_str());
  return 0;
}

int SetGatewayAddress(const char* host, uint32_t port) {
  if (host == nullptr) return -2;
  std::lock_guard lock(g_streamer.mutex);
  snprintf(g_streamer.host, sizeof g_streamer.host, "%s", host);
  g_streamer.port = port;
  return 0;
}

int StartStreaming() {
  PR_DEBUG("start streaming");
  // Refuses while any session runs, whatever its state.
  if (const uint32_t s = g_streamer.state.load(); s != TSTREAMER_IDLE) {
    PR_ERR("already streaming %u", s);
    return TSTREAMER_ERR_BUSY;
  }
  ProcessMqttMessage(nullptr);
  PR_DEBUG("start streaming done");
  return 0;
}

int StopStreaming() {
  {
    std::lock_guard lock(g_streamer.mutex);
    g_streamer.request = TSTREAMER_REQ_STOP;
  }
  // Returns 0 even when the thread has not reached IDLE after about 1 s.
  for (uint32_t waited = 0; waited < kStopWaitMs && g_streamer.state.load() != TSTREAMER_IDLE;
       waited += kPassSleepMs) {
    uni_system_sleep(kPassSleepMs);
  }
  return 0;
}

int PauseStreaming() {
  g_streamer.paused.store(1);
  return 0;
}

int ResumeStreaming() {
  g_streamer.paused.store(0);
  return 0;
}

int RegisterCallBack(P2pEventCb event, P2pTalkAudioCb audio) {
  std::lock_guard lock(g_streamer.mutex);
  // Both callbacks are replaced together; raise_event and HandleFrame read them under the same
  // lock.
  g_streamer.eventCb = event;
  g_streamer.audioCb = audio;
  return 0;
}

int SendMqttMessage(const char* json) {
  // Copied under the lock so the publish runs without holding it.
  char id[sizeof g_streamer.motoId];
  {
    std::lock_guard lock(g_streamer.mutex);
    memcpy(id, g_streamer.motoId, sizeof id);
  }
  // Fails with -2 when no request has yet named a requester.
  if (json == nullptr || id[0] == '\0') {
    PR_ERR("no message or no requester");
    return -2;
  }
  return g_streamer.moto->ops.MotoPublishMqttMsg(id, kProtocolModule, json);
}

// ---- Request intake ------------------------------------------------------------

const char* text_member(const cJSON* obj, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// strnlen reads at most max + 1 chars: with max 4, "abcd" passes and "abcde" fails, and null
// always fails.
bool fits(const char* text, size_t max) { return text != nullptr && strnlen(text, max + 1) <= max; }

// Accepts exactly len characters of 0-9 and a-f, so uppercase hex is rejected.
bool lower_hex(const char* text, size_t len) {
  if (strnlen(text, len + 1) != len) return false;
  for (size_t i = 0; i < len; ++i) {
    if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return false;
  }
  return true;
}

}  // namespace

int ProcessMqttMessage(cJSON* msg) {
  // While paused, every message is ignored, stops included.
  if (g_streamer.paused.load() != 0) {
    PR_DEBUG("streamer is paused!");
    return 0;
  }
  if (msg == nullptr) {
    PR_ERR("null mqtt message");
    return -2;
  }
  const cJSON* header = cJSON_GetObjectItemCaseSensitive(msg, "header");
  const cJSON* body = cJSON_GetObjectItemCaseSensitive(msg, "msg");
  if (header == nullptr || body == nullptr) {
    PR_ERR("No header or msg in message");
    return -2;
  }
  const char* type = text_member(header, "type");
  const char* sid = text_member(header, "sessionId");
  // A stop counts only when it names the pending session id.
  if (type != nullptr && sid != nullptr && strcmp(type, "stop") == 0) {
    std::lock_guard lock(g_streamer.mutex);
    if (g_streamer.pending.sessionId[0] != '\0' && strcmp(sid, g_streamer.pending.sessionId) == 0) {
      g_streamer.request = TSTREAMER_REQ_STOP;
      PR_DEBUG("receive session stop request: %s", sid);
    } else {
      PR_DEBUG("receive invalid stop, ignore: %s", sid);
    }
    return 0;
  }
  const char* motoId = text_member(header, "moto_id");
  const char* keyMd5 = text_member(body, "encKeyMd5");
  const char* host = text_member(body, "host");
  const char* user = text_member(body, "username");
  const char* password = text_member(body, "password");
  const cJSON* port = cJSON_GetObjectItemCaseSensitive(body, "port");
  const cJSON* streamType = cJSON_GetObjectItemCaseSensitive(body, "streamType");
  // The port must be a whole number in 1..65535, so 8080.5 is rejected because its valueint is
  // 8080. Username and password are required, since fits refuses null.
  const bool ok = (motoId == nullptr || fits(motoId, MOTO_ID_MAX)) &&
                  (keyMd5 == nullptr || lower_hex(keyMd5, TSTREAMER_FIELD_MAX)) && sid != nullptr && sid[0] != '\0' &&
                  fits(sid, TSTREAMER_FIELD_MAX) && host != nullptr && host[0] != '\0' &&
                  fits(host, TSTREAMER_HOST_MAX) && fits(user, TSTREAMER_FIELD_MAX) &&
                  fits(password, TSTREAMER_FIELD_MAX) && cJSON_IsNumber(port) && port->valuedouble >= 1 &&
                  port->valuedouble <= 65535 && port->valuedouble == static_cast<double>(port->valueint) &&
                  cJSON_IsNumber(streamType) && streamType->valuedouble >= 0 && streamType->valuedouble <= UINT32_MAX;
  if (!ok) {
    PR_ERR("mqtt message format error");
    return -2;
  }
  std::lock_guard lock(g_streamer.mutex);
  // motoId and keyMd5 keep their earlier values when the message lacks them.
  if (motoId != nullptr) snprintf(g_streamer.motoId, sizeof g_streamer.motoId, "%s", motoId);
  if (keyMd5 != nullptr) snprintf(g_streamer.keyMd5, sizeof g_streamer.keyMd5, "%s", keyMd5);
  TStreamerSession& s = g_streamer.pending;
  snprintf(s.host, sizeof s.host, "%s", host);
  s.port = static_cast<uint32_t>(port->valueint);
  snprintf(s.user, sizeof s.user, "%s", user);
  snprintf(s.password, sizeof s.password, "%s", password);
  snprintf(s.sessionId, sizeof s.sessionId, "%s", sid);
  s.streamType = static_cast<uint32_t>(streamType->valuedouble);
  PR_DEBUG("address %s:%u, user %s, sessionID %s, stream type %u", s.host, s.port, s.user, s.sessionId, s.streamType);
  PR_DEBUG("new mqtt request pending");
  // Posting the request replaces any request not yet taken; the thread applies it on its next
  // pass.
  g_streamer.request = TSTREAMER_REQ_NEW;
  return 0;
}

int GetStreamingSessionNum(uint32_t* count) {
  if (count == nullptr) return -2;
  *count = g_streamer.state.load() != TSTREAMER_IDLE ? 1 : 0;
  return 0;
}

TStreamer* GetTStreamerInstance() {
  std::lock_guard lock(g_instance_lock);
  // inited is set only at the end, so a failed attempt leaves it at 0 and a later call tries
  // again.
  if (g_streamer.inited.load() != 0) return &g_streamer;
  PR_DEBUG("tstream init start");
  g_streamer.packager = GetPackagerInstance(nullptr, nullptr);
  g_streamer.encryptor = GetEncryptorInstance();
  g_streamer.moto = GetMotoMqttInstance();
  g_streamer.ops = {SetMediaSetting, FillCloudGwSkills, SetGatewayAddress, StartStreaming, StopStreaming,
                    PauseStreaming,  ResumeStreaming,   RegisterCallBack,  SendMqttMessage};
  Link& l = g_link;
  const uint32_t maxFrame = zubo_ipc_ring_buffer_get_max_frame_size();
  // Sized for the largest ring-buffer frame plus the framing overhead, so SendMedia's size check
  // skips no frame that the reported maximum covers.
  l.sendBufLen = maxFrame != 0 ? maxFrame + STREAM_FRAME_OVERHEAD : kDefaultSendBufLen;
  l.sendBuf.reset(new (std::nothrow) uint8_t[l.sendBufLen]);
  l.recvBuf.reset(new (std::nothrow) uint8_t[STREAM_RECV_BUF_LEN]);
  l.plainBuf.reset(new (std::nothrow) uint8_t[STREAM_RECV_BUF_LEN]);
  // All three buffers are freed together when any allocation failed.
  if (!l.sendBuf || !l.recvBuf || !l.plainBuf) {
    PR_ERR("fail to malloc buffer for streaming");
    l.sendBuf.reset();
    l.recvBuf.reset();
    l.plainBuf.reset();
    return nullptr;
  }
  ThrdHandle thread = nullptr;
  const ThrdParam param{UINT16_MAX, 3, "streamer"};  // a 1 MB stack is asked for; the adapter applies none
  if (const int rc = CreateAndStart(&thread, nullptr, nullptr, ThreadStreaming, nullptr, &param); rc != 0) {
    PR_ERR("start streamer thread fail %d", rc);
    return nullptr;
  }
  // A failed registration only logs; the streamer is still returned, but MQTT requests do not
  // reach it.
  if (const int rc = g_streamer.moto->ops.MotoModuleRegist("wg", ProcessMqttMessage); rc != 0) {
    PR_ERR("register module wg fail %d", rc);
  }
  g_streamer.inited.store(1);
  PR_DEBUG("tstream init done");
  return &g_streamer;
}
