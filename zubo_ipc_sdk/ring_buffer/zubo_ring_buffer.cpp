/*
 * Keeps, for each media channel, a circle of frame nodes and a byte pool: one writer appends
 * frames, and up to 16 reader slots each keep their own cursor. An append claims pool bytes,
 * wrapping to the pool start when the frame would not fit before the end. It then fills the node
 * after the head and publishes it through seqNo and headIndex. Reads start a new video reader at a
 * key frame, jump a lagging reader to the newest node, and otherwise step the cursor one node
 * forward. Backward searches place a cursor on an older node, and anchoring a video user also
 * moves that user's audio cursors by the process-wide syncSeq.
 */
#include "zubo_ipc_sdk/ring_buffer/zubo_ring_buffer.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_base/uni_time.h"

// Ordering between the one writer of a channel and its readers:
// - The writer marks the target node empty (seqNo 0) and claims the byte range
//   of the new frame with an acq_rel exchange of `written`; only then does it
//   fill the node and copy the bytes, and it publishes the node's seqNo and
//   `headIndex` last with release stores.
// - A reader loads `headIndex` with acquire before touching a node. After using
//   a frame it reads `written` with an acq_rel read-modify-write (seqlock style):
//   either the writer's claim comes first and the reader sees it (and the node's
//   seqNo 0 or newer), or the reader's use happens before the writer's copy.

ring_buffer_channel_t g_ringBufferChannels[E_CHANNEL_MAX];
// Written by anchor_user for video channels; sync_audio_channel reads it and resets it to 0.
uint32_t g_userSyncSeq[E_USER_NUM_MAX];

namespace {

constexpr uint32_t kNotInitedSleepMs = 100;
constexpr uint32_t kKeyFramePollMs = 10;
constexpr uint32_t kSkipPollMs = 5;
constexpr uint32_t kTargetPollMs = 20;
// Compared against seconds: node timestamps are milliseconds divided by 1000.
constexpr uint32_t kMaxTimestampSkewSecs = 10000;
// Channels 0 to 7 are video for reads. anchor_user treats every channel above 7 as audio, so
// channel 8 fails the audio range check there.
constexpr int kLastVideoChannel = 7;

// Shared by all channels, so syncSeq values of video and audio nodes can be compared with each
// other.
std::atomic<uint32_t> g_syncSeq{0};

enum class Range { Video, Audio, Any };

bool InRange(int channel, Range range) {
  switch (range) {
    case Range::Video: return channel >= 0 && channel <= kLastVideoChannel;
    // Audio covers channels 9 to 15, and Any covers 0 to 15.
    case Range::Audio: return channel >= E_CHANNEL_AUDIO && channel < E_CHANNEL_MAX;
    case Range::Any: break;
  }
  return channel >= 0 && channel < E_CHANNEL_MAX;
}

bool ValidChannel(int channel, Range range) {
  if (InRange(channel, range)) return true;
  PR_ERR("Wrong buffer ring index channel:%d", channel);
  return false;
}

bool ValidUser(int user) {
  if (user >= 0 && user < E_USER_NUM_MAX) return true;
  PR_ERR("user index invalid %d\n", user);
  return false;
}

bool Inited(const ring_buffer_channel_t& ch) {
  // The acquire load pairs with the release store at the end of init, so every field set before it
  // is visible once inited reads 1.
  return std::atomic_ref(const_cast<uint32_t&>(ch.inited)).load(std::memory_order_acquire) != 0;
}

// The channel block when the channel (and the user, when given) are valid and
// the channel is initialised; null otherwise, after the error log and, for
// polling calls, a 100 ms sleep.
ring_buffer_channel_t* Usable(int channel, Range range, std::optional<int> user, bool sleepNotInited) {
  // With std::nullopt the user index is not checked.
  if (!ValidChannel(channel, range) || (user && !ValidUser(*user))) return nullptr;
  ring_buffer_channel_t& ch = g_ringBufferChannels[channel];
  if (!Inited(ch)) {
    PR_ERR("RingBuffer Channel:%d Not Inited", channel);
    if (sleepNotInited) uni_system_sleep(kNotInitedSleepMs);
    return nullptr;
  }
  return &ch;
}

std::atomic_ref<uint32_t> Seq(ring_buffer_node_t& node) { return std::atomic_ref(node.seqNo); }

uint32_t SeqOf(ring_buffer_node_t& node) { return Seq(node).load(std::memory_order_acquire); }

ring_buffer_node_t& Head(ring_buffer_channel_t& ch) {
  return ch.nodes[ch.headIndex.load(std::memory_order_acquire)];
}

uint32_t Prev(const ring_buffer_channel_t& ch, uint32_t index) {
  // Stepping back from node 0 wraps to the last node.
  return index == 0 ? ch.nodeCount - 1 : index - 1;
}

// The channel seqNo is 0 only before the first append, because appends skip 0 when the counter
// wraps.
bool Empty(ring_buffer_channel_t& ch) { return std::atomic_ref(ch.seqNo).load(std::memory_order_acquire) == 0; }

// The bytes starting at running position `start` stay clear of the writer's
// next frame of up to maxFrameSize bytes.
bool Clear(const ring_buffer_channel_t& ch, uint64_t written, uint64_t start) {
  // Example: poolSize 1000, maxFrameSize 300, written 1500. Start 800 gives 700 + 300 = 1000, so
  // the range counts as clear; start 799 gives 1001, so it does not.
  return written - start + ch.maxFrameSize <= ch.poolSize;
}

bool Readable(const ring_buffer_channel_t& ch, uint64_t start) {
  return Clear(ch, ch.written.load(std::memory_order_acquire), start);
}

bool NodeReadable(ring_buffer_node_t& node, const ring_buffer_channel_t& ch) {
  // A node with seqNo 0 holds no frame or is being refilled, so it never counts as readable.
  return SeqOf(node) != 0 && Readable(ch, node.start);
}

// Steps of the backward walks: fps x (seconds - 1) - 10, and never more than
// one circle short of the node the writer fills next.
uint32_t BackwardLimit(const ring_buffer_channel_t& ch) {
  // Example: fps 25, seconds 10, nodeCount 250 gives 25 x 9 - 10 = 215, below 249, so 215. With
  // fps 5 and seconds 1 the result is negative, so the limit falls back to nodeCount - 1 = 4.
  int limit = static_cast<int>(ch.fps * (ch.seconds - 1)) - 10;
  uint32_t circle = ch.nodeCount - 1;
  return limit > 0 ? std::min(static_cast<uint32_t>(limit), circle) : circle;
}

bool TimestampTooOld(const ring_buffer_node_t& node) {
  // Timestamps more than 10000 s away from the current POSIX time, in either direction, count as
  // too old.
  int64_t diff = static_cast<int64_t>(node.timestamp / 1000) - static_cast<int64_t>(uni_time_get_posix());
  return diff > kMaxTimestampSkewSecs || diff < -static_cast<int64_t>(kMaxTimestampSkewSecs);
}

// Bounded waits end after the channel's buffer length.
struct Deadline {
  uint32_t begin;
  uint32_t span;
  explicit Deadline(const ring_buffer_channel_t& ch) : begin(Now()), span(ch.seconds * 1000) {}
  static uint32_t Now() { return static_cast<uint32_t>(uni_system_get_ms()); }
  // Unsigned subtraction keeps the test right across a wrap of the 32-bit millisecond counter. For
  // a 10 s buffer the span is 10000 ms.
  bool Passed() const { return Now() - begin >= span; }
};

// Keeps the node's seqNo and start beside its index, so lag and intactness checks can tell when
// the node has been reused.
void Place(ring_buffer_user_t& u, ring_buffer_node_t& node, uint32_t status) {
  u.nodeIndex = node.index;
  u.nodeSeqNo = SeqOf(node);
  u.nodeStart = node.start;
  u.status = status;
}

ring_buffer_node_t* Hand(int channel, int user, ring_buffer_user_t& u, ring_buffer_node_t& node) {
  Place(u, node, E_USER_READING);
  // u.seqNo is what anchor_user's noRepeat compares against.
  u.seqNo = u.nodeSeqNo;
  PR_TRACE("channel:%d user:%d node index %d, seqNo %d, timestamp %lld", channel, user, node.index, u.seqNo,
           static_cast<long long>(node.timestamp));
  return &node;
}

// The node after the user's cursor, moving the cursor onto it; null when the
// cursor is on the newest node.
ring_buffer_node_t* NextNode(ring_buffer_channel_t& ch, ring_buffer_user_t& u) {
  ring_buffer_node_t& head = Head(ch);
  // The cursor has caught up when its node carries the same seqNo as the head.
  if (SeqOf(ch.nodes[u.nodeIndex]) == SeqOf(head)) return nullptr;
  ring_buffer_node_t& next = ch.nodes[(u.nodeIndex + 1) % ch.nodeCount];
  // The status is kept, so a cursor waiting as E_USER_NEW stays new until Hand marks it reading.
  Place(u, next, u.status);
  return &next;
}

bool IsDelayedTooMuch(ring_buffer_channel_t& ch, ring_buffer_user_t& u) {
  uint32_t headSeq = SeqOf(Head(ch));
  // Example: fps 25 and seconds 10 give a threshold of 250 - 12 = 238 nodes behind the head. The
  // subtraction is unsigned, so it works across a seqNo wrap.
  if (headSeq - u.nodeSeqNo > ch.fps * ch.seconds - ch.fps / 2) {
    PR_DEBUG("delay too much(seqNo:%d->%d)", u.nodeSeqNo, headSeq);
    return true;
  }
  // Even within the node count, the cursor's bytes may already lie where the writer's next frame
  // can land.
  if (!Readable(ch, u.nodeStart)) {
    PR_DEBUG("delay too much:%llu %llu %u %u", static_cast<unsigned long long>(u.nodeStart),
             static_cast<unsigned long long>(ch.written.load(std::memory_order_relaxed)), ch.maxFrameSize,
             ch.poolSize);
    return true;
  }
  return false;
}

// An I frame published before and still there after its type was read.
bool IsKeyFrame(ring_buffer_node_t& node) {
  uint32_t seq = SeqOf(node);
  bool key = std::atomic_ref(node.type).load(std::memory_order_acquire) == E_VIDEO_I_FRAME;
  // seqNo is read, then type, then seqNo again. A writer that zeroed or refilled the node in
  // between changes seqNo, so a type from a half-written node is not trusted.
  return key && seq != 0 && Seq(node).load(std::memory_order_relaxed) == seq;
}

// A new video reader: the newest I frame within 3 x fps nodes back, else the
// next one to arrive.
ring_buffer_node_t* StartAtKeyFrame(int channel, ring_buffer_channel_t& ch, int user) {
  ring_buffer_user_t& u = ch.users[user];
  ring_buffer_node_t& head = Head(ch);
  PR_TRACE("user %d get latest frame node type %d", user, head.type);
  uint32_t index = head.index;
  // Example: fps 25 looks back at most 75 nodes, and never a full circle.
  uint32_t reach = std::min(3 * ch.fps, ch.nodeCount - 1);
  // The walk stops at the first node that holds no frame or whose bytes may be overwritten.
  for (uint32_t n = 0; n < reach && NodeReadable(ch.nodes[index], ch); ++n, index = Prev(ch, index)) {
    if (IsKeyFrame(ch.nodes[index])) {
      PR_DEBUG("user %d get latest I frame success, node %d seqNo %d channel %d", user, index,
               ch.nodes[index].seqNo, channel);
      return Hand(channel, user, u, ch.nodes[index]);
    }
  }
  if (ch.requestIFrame != nullptr) {
    PR_DEBUG("user %d request I frame from channel %d to speed up", user, channel);
    ch.requestIFrame(channel);
  }
  // The cursor waits on the head. Each new node is tested as it arrives, and non-key frames are
  // passed over without sleeping.
  Place(u, head, E_USER_NEW);
  Deadline deadline(ch);
  while (true) {
    ring_buffer_node_t* next = NextNode(ch, u);
    if (next != nullptr && IsKeyFrame(*next)) {
      PR_DEBUG("user %d get latest I frame success, node %d seqNo %d channel %d", user, next->index, next->seqNo,
               channel);
      return Hand(channel, user, u, *next);
    }
    if (next != nullptr) continue;
    if (deadline.Passed()) return nullptr;
    uni_system_sleep(kKeyFramePollMs);
  }
}

// A lagging reader resumes at the newest node once it is an I frame (video) or
// at once at the newest node (audio).
ring_buffer_node_t* SkipToNewest(int channel, ring_buffer_channel_t& ch, int user, bool video) {
  ring_buffer_user_t& u = ch.users[user];
  // Audio has no key frames, so it jumps to the head at once.
  if (!video) {
    ring_buffer_node_t& head = Head(ch);
    PR_DEBUG("user %d skip to latest audio frame, node %d seqNo %d channel %d", user, head.index, head.seqNo,
             channel);
    return Hand(channel, user, u, head);
  }
  Deadline deadline(ch);
  while (true) {
    ring_buffer_node_t& head = Head(ch);
    if (IsKeyFrame(head)) {
      PR_DEBUG("user %d skip to latest I frame, node %d seqNo %d channel %d", user, head.index, head.seqNo,
               channel);
      return Hand(channel, user, u, head);
    }
    if (deadline.Passed()) return nullptr;
    uni_system_sleep(kSkipPollMs);
  }
}

ring_buffer_node_t* ReadFrame(int channel, ring_buffer_channel_t& ch, int user, int retry, bool video) {
  ring_buffer_user_t& u = ch.users[user];
  if (u.status == E_USER_NEW) {
    return video ? StartAtKeyFrame(channel, ch, user) : Hand(channel, user, u, Head(ch));
  }
  // An anchored cursor, or a retry, hands out the node under the cursor itself instead of the next
  // one.
  bool anchored = u.status == E_USER_ANCHORED;
  // The status is set before the lag check, so an anchor is used once even when the lag check then
  // skips ahead.
  u.status = E_USER_READING;
  if (IsDelayedTooMuch(ch, u)) return SkipToNewest(channel, ch, user, video);
  if (anchored || retry != 0) return Hand(channel, user, u, ch.nodes[u.nodeIndex]);
  ring_buffer_node_t* next = NextNode(ch, u);
  return next != nullptr ? Hand(channel, user, u, *next) : nullptr;
}

ring_buffer_node_t* GetFrame(int channel, int user, int retry, bool video) {
  ring_buffer_channel_t* ch = Usable(channel, video ? Range::Video : Range::Audio, user, true);
  if (ch == nullptr) return nullptr;
  // Nothing has ever been appended. The 100 ms sleep keeps polling callers from spinning.
  if (Empty(*ch)) {
    if (video) {
      PR_ERR("No video data inside ring buffer. GET starts before PUT? channel %d", channel);
    } else {
      PR_ERR("No audio data inside channel %d for user %d. GET starts before PUT?", channel, user);
    }
    uni_system_sleep(kNotInitedSleepMs);
    return nullptr;
  }
  return ReadFrame(channel, *ch, user, retry, video);
}

uint32_t NextSyncSeq() {
  uint32_t seq = g_syncSeq.fetch_add(1, std::memory_order_relaxed) + 1;
  // 0 is skipped on wrap because g_userSyncSeq uses 0 to mean unset.
  return seq != 0 ? seq : g_syncSeq.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Fills a node marked empty; its seqNo publishes it afterwards.
void FillNode(ring_buffer_node_t& node, uint32_t index, uint32_t type, uint8_t* data, uint32_t size, uint64_t pts,
              uint64_t timestamp, uint64_t start) {
  node.index = index;
  // type is stored through atomic_ref because IsKeyFrame reads it concurrently with an acquire
  // load.
  std::atomic_ref(node.type).store(type, std::memory_order_relaxed);
  node.data = data;
  node.size = size;
  node.pts = pts;
  node.timestamp = timestamp;
  node.syncSeq = NextSyncSeq();
  node.start = start;
}

void CopyFrameBytes(uint8_t* dst, const uint8_t* src, uint32_t size) {
  if (size != 0) memcpy(dst, src, size);
}

// Where the frame's bytes go, and their running position in *start; null when
// the pool cannot hold the frame.
uint8_t* OccupySpaceFromPool(int channel, ring_buffer_channel_t& ch, uint32_t size, uint64_t* start) {
  // A frame larger than the whole pool can never be placed.
  if (ch.poolSize < size) {
    PR_ERR("Fail to get %u size from pool(%u) channel:%d\n", size, ch.poolSize, channel);
    return nullptr;
  }
  uint64_t written = ch.written.load(std::memory_order_relaxed);
  // The strict test keeps tailOffset below poolSize. A running position p therefore always sits at
  // pool offset p mod poolSize.
  if (ch.tailOffset + size < ch.poolSize) {
    PR_TRACE("not reach end.channel:%d tailOffset:%u dataSize:%u", channel, ch.tailOffset, size);
    uint8_t* dst = ch.pool + ch.tailOffset;
    ch.tailOffset += size;
    *start = written;
    return dst;
  }
  PR_TRACE("reach end,restart.channel:%d tailOffset:%u dataSize:%u", channel, ch.tailOffset, size);
  ch.tailOffset = size;
  *start = (written + ch.poolSize - 1) / ch.poolSize * ch.poolSize;
  return ch.pool;
}

ring_buffer_node_t* FindPre(int channel, int frames, bool video) {
  return video ? zubo_ipc_ring_buffer_find_pre_video_by_frame(channel, frames)
               : zubo_ipc_ring_buffer_find_pre_audio_by_frame(channel, frames);
}

bool FramesWithinLimit(const ring_buffer_channel_t& ch, int frames, const char* message) {
  // Backward requests larger than BackwardLimit are refused before any walk.
  int limit = static_cast<int>(BackwardLimit(ch));
  if (frames <= limit) return true;
  PR_ERR("%s %d > %d max", message, frames, limit);
  return false;
}

ring_buffer_node_t* GetPre(int channel, int user, int frames, bool video) {
  ring_buffer_channel_t* ch = Usable(channel, video ? Range::Video : Range::Audio, user, true);
  if (ch == nullptr) return nullptr;
  ring_buffer_node_t* node = FindPre(channel, frames, video);
  if (node == nullptr) {
    PR_ERR(video ? "anchor pre recode video frame fail" : "anchor pre recode audio frame fail");
    return nullptr;
  }
  // The cursor is placed as reading, so the caller uses the returned node and the next read with
  // retry 0 moves past it.
  Place(ch->users[user], *node, E_USER_READING);
  return node;
}

}  // namespace

int zubo_ipc_ring_buffer_init(int channel, uint32_t bitrate, uint32_t fps, uint32_t seconds,
                              RequestIFrameCb requestIFrame) {
  // Returns -2 for bad arguments, -1 when the channel is already initialised and -3 when
  // allocation fails.
  if (!ValidChannel(channel, Range::Any)) return -2;
  ring_buffer_channel_t& ch = g_ringBufferChannels[channel];
  if (Inited(ch)) {
    PR_ERR("RingBuffer Channel:%d Already Inited", channel);
    return -1;
  }
  if (bitrate < 1 || bitrate > 2048) {
    PR_ERR("bitrate invalid for channel %d [%u]", channel, bitrate);
    return -2;
  }
  if (fps == 0) {
    PR_ERR("fps 0 invalid for channel %d", channel);
    return -2;
  }
  if (seconds > 10) {
    PR_ERR("max 10 seconds buffer for real-time consideration");
    return -2;
  }
  PR_DEBUG("Init Ring Buffer. channel:%d bitrate:%u fps:%u", channel, bitrate, fps);
  // A seconds value of 0 means the maximum of 10.
  ch.seconds = seconds != 0 ? seconds : 10;
  ch.bitrate = bitrate;
  // bitrate x 128 is bytes per second for kbit/s. The maximum frame is 1.5 times that, rounded
  // down to a multiple of 128; for example, bitrate 1 gives 192, rounded to 128.
  ch.maxFrameSize = (bitrate * 192) & ~127u;
  // Example: 10 seconds at 2048 kbit/s gives 10 x 2048 x 128 = 2621440 bytes.
  uint32_t poolSize = ch.seconds * bitrate * 128;
  PR_DEBUG("Ring buffer malloc %d bytes for channel %d, max frame size %d", poolSize, channel, ch.maxFrameSize);
  ch.pool = static_cast<uint8_t*>(Malloc(static_cast<int>(poolSize)));
  if (ch.pool == nullptr) {
    PR_ERR("Fail to alloc mem for buffer ring channel:%d size %d", channel, poolSize);
    return -3;
  }
  memset(ch.pool, 0, poolSize);
  ch.fps = fps;
  ch.tailOffset = 0;
  ch.poolSize = poolSize;
  ch.written.store(0, std::memory_order_relaxed);
  // The products are taken in 64 bits so the byte count passed to Malloc as an int can be checked
  // first.
  uint64_t nodeCount = static_cast<uint64_t>(fps) * ch.seconds;
  uint64_t nodeBytes = nodeCount * sizeof(ring_buffer_node_t);
  ch.nodes = nodeBytes <= INT32_MAX ? static_cast<ring_buffer_node_t*>(Malloc(static_cast<int>(nodeBytes))) : nullptr;
  if (ch.nodes == nullptr) {
    PR_ERR("Fail to alloc mem for buffer ring channel:%d nodes %d", channel, static_cast<int>(nodeCount));
    Free(ch.pool);
    ch.pool = nullptr;
    return -3;
  }
  // Zeroing gives every node seqNo 0, so each one counts as holding no frame.
  memset(static_cast<void*>(ch.nodes), 0, nodeBytes);
  ch.nodeCount = static_cast<uint32_t>(nodeCount);
  ch.headIndex.store(0, std::memory_order_relaxed);
  ch.lastIFrameIndex.store(0, std::memory_order_relaxed);
  ch.seqNo = 0;
  for (ring_buffer_user_t& u : ch.users) u = ring_buffer_user_t{};
  ch.requestIFrame = requestIFrame;
  // Stored last with release, after every field the readers depend on is set.
  std::atomic_ref(ch.inited).store(1, std::memory_order_release);
  PR_INFO("Init Ring Buffer success: channel:%d size:%u nodes:%u", channel, poolSize, ch.nodeCount);
  return 0;
}

int zubo_ipc_ring_buffer_append_data_with_timestamp(int channel, const uint8_t* data, uint32_t size,
                                                    uint32_t type, uint64_t pts, uint64_t timestamp) {
  if (!ValidChannel(channel, Range::Any)) return -2;
  ring_buffer_channel_t& ch = g_ringBufferChannels[channel];
  if (!Inited(ch)) {
    PR_ERR("RingBuffer Channel:%d Not Inited", channel);
    return -1;
  }
  // The maximum frame size here can be changed at run time by set_max_frame_size.
  if (size > ch.maxFrameSize) {
    PR_ERR("data over size:%d>%d", size, ch.maxFrameSize);
    return -2;
  }
  PR_TRACE("append to channel:%d size:%u type:%d pts:%lld", channel, size, type, static_cast<long long>(pts));
  uint64_t start = 0;
  uint8_t* dst = OccupySpaceFromPool(channel, ch, size, &start);
  if (dst == nullptr) {
    PR_ERR("cannot get data write pos");
    return -1;
  }
  // The node after the head is the one reused, which is the oldest one once the circle has filled.
  uint32_t index = (ch.headIndex.load(std::memory_order_relaxed) + 1) % ch.nodeCount;
  ring_buffer_node_t& node = ch.nodes[index];
  // The node is marked empty before the byte claim. A reader that sees the claim therefore also
  // sees seqNo 0 or newer on this node, as the ordering note requires.
  Seq(node).store(0, std::memory_order_relaxed);
  ch.written.exchange(start + size, std::memory_order_acq_rel);

  // The sequence number skips 0 on wrap, so 0 keeps meaning "no frame".
  uint32_t seq = ch.seqNo == UINT32_MAX ? 1 : ch.seqNo + 1;
  FillNode(node, index, type, dst, size, pts, timestamp, start);
  CopyFrameBytes(dst, data, size);

  // The node's seqNo, the channel seqNo and then headIndex are published last. A reader that
  // acquires headIndex sees a fully filled node.
  Seq(node).store(seq, std::memory_order_release);
  std::atomic_ref(ch.seqNo).store(seq, std::memory_order_release);
  ch.headIndex.store(index, std::memory_order_release);
  if (type == E_VIDEO_I_FRAME) ch.lastIFrameIndex.store(index, std::memory_order_release);
  return 0;
}

int zubo_ipc_ring_buffer_append_data(int channel, const uint8_t* data, uint32_t size, uint32_t type,
                                     uint64_t pts) {
  // Uses the current wall-clock time in milliseconds as the frame's timestamp.
  return zubo_ipc_ring_buffer_append_data_with_timestamp(channel, data, size, type, pts, uni_time_get_posix_ms());
}

ring_buffer_node_t* zubo_ipc_ring_buffer_get_video_frame(int channel, int user, int retry) {
  return GetFrame(channel, user, retry, true);
}

ring_buffer_node_t* zubo_ipc_ring_buffer_get_audio_frame(int channel, int user, int retry) {
  return GetFrame(channel, user, retry, false);
}

ring_buffer_node_t* zubo_ipc_ring_buffer_get_next_target_frame(int channel, int user, uint32_t afterSeqNo,
                                                               uint32_t type) {
  ring_buffer_channel_t* ch = Usable(channel, Range::Any, user, false);
  if (ch == nullptr) return nullptr;
  ring_buffer_user_t& u = ch->users[user];
  // A cursor that lags too much is moved to the head first, so the search only covers bytes that
  // are still readable.
  if (IsDelayedTooMuch(*ch, u)) Place(u, Head(*ch), u.status);
  Deadline deadline(*ch);
  while (true) {
    ring_buffer_node_t* next = NextNode(*ch, u);
    // The seqNo test is a plain greater-than on the cursor node's seqNo, and type is read without
    // the double check that IsKeyFrame makes.
    if (next != nullptr && next->type == type && u.nodeSeqNo > afterSeqNo) {
      // Only u.seqNo is updated; the status is left unchanged.
      u.seqNo = u.nodeSeqNo;
      return next;
    }
    if (next != nullptr) continue;
    if (deadline.Passed()) return nullptr;
    uni_system_sleep(kTargetPollMs);
  }
}

void zubo_ipc_ring_buffer_anchor_user_to_node(int channel, int user, ring_buffer_node_t* node) {
  ring_buffer_channel_t* ch = Usable(channel, Range::Any, user, false);
  if (ch == nullptr || node == nullptr) return;
  // The cursor is placed as reading, so the next read returns the node after the given one.
  Place(ch->users[user], *node, E_USER_READING);
}

ring_buffer_node_t* zubo_ipc_ring_buffer_find_pre_video_by_frame(int channel, int frames) {
  ring_buffer_channel_t* ch = Usable(channel, Range::Video, std::nullopt, true);
  if (ch == nullptr || !FramesWithinLimit(*ch, frames, "backward frame num too big")) return nullptr;
  uint32_t limit = BackwardLimit(*ch);
  ring_buffer_node_t& head = Head(*ch);
  ring_buffer_node_t* found = nullptr;
  uint32_t index = head.index;
  // count starts at 1 for the head. The walk stops at a node that is not readable, or whose
  // timestamp is too far from the current time.
  for (uint32_t count = 1; NodeReadable(ch->nodes[index], *ch); ++count, index = Prev(*ch, index)) {
    ring_buffer_node_t& node = ch->nodes[index];
    if (TimestampTooOld(node)) {
      PR_DEBUG("Channel:%d, The timestamp is too old. Break", channel);
      break;
    }
    if (node.type == E_VIDEO_I_FRAME) {
      found = &node;
      if (static_cast<int>(count) >= frames) break;
    }
    if (count >= limit) break;
  }
  if (found == nullptr) {
    PR_ERR("cannot find suitable node to backward");
    return nullptr;
  }
  PR_DEBUG("backwards to node index %d, current head %d, timestamp %lld", found->index, head.index,
           static_cast<long long>(found->timestamp));
  return found;
}

ring_buffer_node_t* zubo_ipc_ring_buffer_find_pre_audio_by_frame(int channel, int frames) {
  ring_buffer_channel_t* ch = Usable(channel, Range::Audio, std::nullopt, true);
  if (ch == nullptr || !FramesWithinLimit(*ch, frames, "backwards frame num too big") || Empty(*ch)) {
    return nullptr;
  }
  ring_buffer_node_t& head = Head(*ch);
  int64_t headSeq = SeqOf(head);
  // Example: headSeq 5 and frames 20 clamp frames to 4, so the walk can reach the node with seqNo
  // 1.
  if (frames >= headSeq) {
    PR_DEBUG("This is a quick-start user of channel %d", channel);
    frames = static_cast<int>(std::max<int64_t>(headSeq - 1, 0));
  }
  uint32_t index = head.index;
  // Stops on a node that never held a frame, before one whose bytes are no longer readable.
  for (int n = 0; n < frames && SeqOf(ch->nodes[index]) != 0; ++n) {
    uint32_t prev = Prev(*ch, index);
    if (SeqOf(ch->nodes[prev]) != 0 && !Readable(*ch, ch->nodes[prev].start)) break;
    index = prev;
  }
  // The check is made only on the node chosen; if it fails, the head is returned instead.
  if (TimestampTooOld(ch->nodes[index])) {
    PR_DEBUG("Channel:%d, The timestamp is too old, set to headIndex.", channel);
    return &head;
  }
  return &ch->nodes[index];
}

ring_buffer_node_t* zubo_ipc_ring_buffer_get_pre_video_frame(int channel, int user, int frames) {
  return GetPre(channel, user, frames, true);
}

ring_buffer_node_t* zubo_ipc_ring_buffer_get_pre_audio_frame(int channel, int user, int frames) {
  return GetPre(channel, user, frames, false);
}

int zubo_ipc_ring_buffer_anchor_user(int channel, int user, int frames, int noRepeat) {
  // Returns -2 for bad arguments and -1 when no node can be found.
  if (!ValidChannel(channel, Range::Any) || !ValidUser(user)) return -2;
  bool video = channel <= kLastVideoChannel;
  ring_buffer_node_t* node = FindPre(channel, frames, video);
  uint32_t type = video ? E_VIDEO_I_FRAME : E_AUDIO_FRAME;
  ring_buffer_user_t& u = g_ringBufferChannels[channel].users[user];
  // With noRepeat set, a user already handed this node or a newer one waits instead for the next
  // node of the type with a seqNo above its last one. That search moves the cursor, and the node
  // found is anchored below.
  if (node != nullptr && noRepeat != 0 && u.seqNo >= SeqOf(*node)) {
    node = zubo_ipc_ring_buffer_get_next_target_frame(channel, user, u.seqNo, type);
  }
  if (node == nullptr) {
    PR_ERR("anchor user[%d] channel[%d] frame fail", user, channel);
    return -1;
  }
  // The anchored status makes the next read hand out this node itself.
  Place(u, *node, E_USER_ANCHORED);
  PR_DEBUG("anchor user %d channel %d to node %d seqNo %d", user, channel, node->index, u.nodeSeqNo);
  if (video) {
    g_userSyncSeq[user] = node->syncSeq;
    zubo_ipc_ring_buffer_sync_audio_channel(user);
  }
  return 0;
}

int zubo_ipc_ring_buffer_sync_audio_channel(int user) {
  if (!ValidUser(user)) return -2;
  uint32_t anchor = g_userSyncSeq[user];
  // The anchor is consumed on every call, so a second call without a new anchor returns -2.
  g_userSyncSeq[user] = 0;
  if (anchor == 0) {
    PR_ERR("user didn't set g_userSyncSeq");
    return -2;
  }
  for (int channel = E_CHANNEL_AUDIO; channel < E_CHANNEL_MAX; ++channel) {
    ring_buffer_channel_t& ch = g_ringBufferChannels[channel];
    if (!Inited(ch)) continue;
    ring_buffer_node_t& head = Head(ch);
    PR_DEBUG("channel[%d] head seq[%d],timestamp[%llu], syncSeq:%u", channel, head.seqNo,
             static_cast<unsigned long long>(head.timestamp), head.syncSeq);
    uint32_t chosen = head.index;
    uint32_t index = head.index;
    // Walks back while nodes are readable and not older than the anchor by syncSeq. The signed
    // difference keeps the order right across counter wrap. Example: anchor 1000 with head
    // syncSeqs 1010, 1003, 998 stops at 998 and chooses 1003.
    for (uint32_t steps = 0; steps < BackwardLimit(ch); ++steps, index = Prev(ch, index)) {
      ring_buffer_node_t& node = ch.nodes[index];
      if (!NodeReadable(node, ch) || static_cast<int32_t>(node.syncSeq - anchor) < 0) break;
      chosen = index;
    }
    ring_buffer_node_t& node = ch.nodes[chosen];
    // A head that holds no frame (nothing appended yet, or the buffer cleaned) is
    // never handed out: the cursor stands on it as read, so the next read takes
    // the first frame appended after it.
    Place(ch.users[user], node, SeqOf(node) != 0 ? E_USER_ANCHORED : E_USER_READING);
    PR_DEBUG("sync channel[%d] to seqno[%u], timestamp[%llu],syncSeq:%u", channel, node.seqNo,
             static_cast<unsigned long long>(node.timestamp), node.syncSeq);
  }
  return 0;
}

int zubo_ipc_ring_buffer_if_delay(int channel, int user) {
  ring_buffer_channel_t* ch = Usable(channel, Range::Video, user, false);
  // Only video channels are checked; bad arguments and uninitialised channels read as not delayed.
  return ch != nullptr && IsDelayedTooMuch(*ch, ch->users[user]) ? 1 : 0;
}

void zubo_ipc_ring_buffer_clean_user_state(int channel, int user) {
  ring_buffer_channel_t* ch = Usable(channel, Range::Any, user, true);
  if (ch == nullptr) return;
  ring_buffer_user_t& u = ch->users[user];
  // The cursor returns to E_USER_NEW; u.seqNo is kept, so a later noRepeat anchor still compares
  // against it.
  u.nodeIndex = 0;
  u.nodeSeqNo = 0;
  u.nodeStart = 0;
  u.status = E_USER_NEW;
}

void zubo_ipc_ring_buffer_clean_user_state_and_buffer(int channel, int user) {
  ring_buffer_channel_t* ch = Usable(channel, Range::Any, user, true);
  if (ch == nullptr) return;
  // Only the head node's seqNo is zeroed, and no cursor changes. Backward walks from the head then
  // stop at once, and sync_audio_channel treats the head as holding no frame.
  Seq(Head(*ch)).store(0, std::memory_order_release);
}

int zubo_ipc_ring_buffer_inited_channel_cnt() {
  // Only the video channels 0 to 7 are counted.
  return static_cast<int>(std::count_if(g_ringBufferChannels, g_ringBufferChannels + kLastVideoChannel + 1,
                                        [](const ring_buffer_channel_t& ch) { return Inited(ch); }));
}

uint32_t zubo_ipc_ring_buffer_get_max_frame_size() {
  ring_buffer_channel_t* ch = Usable(E_CHANNEL_VIDEO, Range::Any, std::nullopt, false);
  // Reads channel 0. The value 0xFFFFFFFF is returned when it is not initialised.
  return ch != nullptr ? ch->maxFrameSize : 0xFFFFFFFFu;
}

int zubo_ipc_ring_buffer_get_max_buf_secs() {
  ring_buffer_channel_t* ch = Usable(E_CHANNEL_VIDEO, Range::Any, std::nullopt, false);
  // Returns -1 when channel 0 is not initialised.
  return ch != nullptr ? static_cast<int>(ch->seconds) : -1;
}

int zubo_ipc_ring_buffer_set_max_frame_size(int channel, uint32_t size) {
  ring_buffer_channel_t* ch = Usable(channel, Range::Any, std::nullopt, false);
  if (ch == nullptr) return -1;
  // The new size applies to the next append's size check and to every later Clear test on this
  // channel.
  ch->maxFrameSize = size;
  return 0;
}

int zubo_ipc_ring_buffer_frame_intact(int channel, int user) {
  ring_buffer_channel_t* ch = Usable(channel, Range::Any, user, false);
  if (ch == nullptr) return 0;
  // fetch_add(0) is the acq_rel read-modify-write from the ordering note; a plain load would not
  // order it after the reader's use of the bytes.
  uint64_t written = ch->written.fetch_add(0, std::memory_order_acq_rel);
  ring_buffer_user_t& u = ch->users[user];
  // Both checks must hold: the bytes are clear of the writer's claim, and the node still carries
  // the seqNo the cursor recorded.
  return Clear(*ch, written, u.nodeStart) && SeqOf(ch->nodes[u.nodeIndex]) == u.nodeSeqNo ? 1 : 0;
}
