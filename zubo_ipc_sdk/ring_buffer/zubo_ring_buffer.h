#pragma once
// Media frame ring buffer: one circle of frame nodes and one byte pool per media
// channel, one writer thread per channel and 16 fixed reader slots. Frames are
// copied once into the pool; readers get pointers to the nodes.
//
// Reader contract: a returned node and its bytes may be used until the next read
// on that channel. The writer never waits, so a reader that holds a frame for
// long can find it overwritten: after using (copying, sending) the bytes it calls
// zubo_ipc_ring_buffer_frame_intact; 0 there means the bytes it used may be torn
// and must be dropped.
#include <atomic>
#include <cstdint>

enum media_channel_e : int {
  E_CHANNEL_VIDEO = 0,
  E_CHANNEL_VIDEO_SUB = 1,
  E_CHANNEL_VIDEO_MAX = 8,  // accepted by the channel-level calls, by neither video nor audio reads
  E_CHANNEL_AUDIO = 9,
  E_CHANNEL_MAX = 16,
};

enum MediaFrameType : uint32_t {
  E_VIDEO_PB_FRAME = 0,
  E_VIDEO_I_FRAME = 1,
  E_AUDIO_FRAME = 3,
};

struct MediaFrame {
  uint32_t type;  // MediaFrameType
  uint8_t* data;
  uint32_t size;
  uint64_t pts;        // microseconds, as the producer gives it
  uint64_t timestamp;  // wall-clock milliseconds
};

struct ring_buffer_node_t {
  uint32_t index;  // own position in the circle
  uint32_t type;   // MediaFrameType
  uint8_t* data;   // into the channel's pool
  uint32_t size;
  uint64_t pts;
  uint64_t timestamp;
  uint32_t seqNo;    // 1, 2, ... (0 skipped on wrap); 0: holds no frame
  uint32_t syncSeq;  // process-wide append counter, orders audio against video
  uint64_t start;    // running byte position of data in the channel's byte stream
};

enum ring_buffer_user_status_e : uint32_t {
  E_USER_NEW = 0,
  E_USER_READING = 1,
  E_USER_ANCHORED = 4,
};

// One reader's cursor on one channel ("userInfo").
struct ring_buffer_user_t {
  uint32_t nodeIndex;
  uint32_t seqNo;   // seqNo of the last node handed to the reader
  uint32_t status;  // ring_buffer_user_status_e
  // The node at nodeIndex as it was when the cursor was put there; lag and
  // intactness are judged on it, so a reused node never passes for the old one.
  uint32_t nodeSeqNo;
  uint64_t nodeStart;
};

enum ring_buffer_user_e : int {
  E_USER_STREAM_STORAGE = 0,
  E_USER_CLOUD_RECORD = 1,
  E_USER_DOORBELL_MESSAGE = 4,
  E_USER_P2P_USER = 5,      // + session 0..4
  E_USER_WEBRTC_USER = 10,  // + session 0..4
  E_USER_CLOUD_STREAMER = 15,
  E_USER_NUM_MAX = 16,
};

using RequestIFrameCb = void (*)(int channel);

struct ring_buffer_channel_t {
  uint32_t inited;
  ring_buffer_node_t* nodes;
  uint32_t nodeCount;  // fps x seconds
  uint32_t fps;
  uint32_t bitrate;  // kbit/s
  std::atomic<uint32_t> headIndex;
  std::atomic<uint32_t> lastIFrameIndex;
  uint32_t seqNo;  // of the newest node, 0 before the first append
  uint32_t seconds;
  uint32_t maxFrameSize;
  uint8_t* pool;
  uint32_t poolSize;
  uint32_t tailOffset;  // where the next frame's bytes go
  // Running byte position up to which the writer has claimed the pool: the end
  // of the newest frame, published before its bytes are copied.
  std::atomic<uint64_t> written;
  RequestIFrameCb requestIFrame;
  ring_buffer_user_t users[E_USER_NUM_MAX];
};

// Process-wide channel blocks, zero at start.
extern ring_buffer_channel_t g_ringBufferChannels[E_CHANNEL_MAX];
// Per user slot: syncSeq of the video node it was last anchored to; 0 when unset.
extern uint32_t g_userSyncSeq[E_USER_NUM_MAX];

int zubo_ipc_ring_buffer_init(int channel, uint32_t bitrate, uint32_t fps, uint32_t seconds,
                              RequestIFrameCb requestIFrame);
int zubo_ipc_ring_buffer_append_data_with_timestamp(int channel, const uint8_t* data, uint32_t size,
                                                    uint32_t type, uint64_t pts, uint64_t timestamp);
int zubo_ipc_ring_buffer_append_data(int channel, const uint8_t* data, uint32_t size, uint32_t type,
                                     uint64_t pts);

// Blocking waits (for a key frame, for a target frame) end after the channel's
// buffer length in seconds; the call then returns null.
ring_buffer_node_t* zubo_ipc_ring_buffer_get_video_frame(int channel, int user, int retry);
ring_buffer_node_t* zubo_ipc_ring_buffer_get_audio_frame(int channel, int user, int retry);
ring_buffer_node_t* zubo_ipc_ring_buffer_get_next_target_frame(int channel, int user, uint32_t afterSeqNo,
                                                               uint32_t type);
void zubo_ipc_ring_buffer_anchor_user_to_node(int channel, int user, ring_buffer_node_t* node);
ring_buffer_node_t* zubo_ipc_ring_buffer_find_pre_video_by_frame(int channel, int frames);
ring_buffer_node_t* zubo_ipc_ring_buffer_find_pre_audio_by_frame(int channel, int frames);
ring_buffer_node_t* zubo_ipc_ring_buffer_get_pre_video_frame(int channel, int user, int frames);
ring_buffer_node_t* zubo_ipc_ring_buffer_get_pre_audio_frame(int channel, int user, int frames);
int zubo_ipc_ring_buffer_anchor_user(int channel, int user, int frames, int noRepeat);
int zubo_ipc_ring_buffer_sync_audio_channel(int user);
int zubo_ipc_ring_buffer_if_delay(int channel, int user);
void zubo_ipc_ring_buffer_clean_user_state(int channel, int user);
void zubo_ipc_ring_buffer_clean_user_state_and_buffer(int channel, int user);
int zubo_ipc_ring_buffer_inited_channel_cnt();
uint32_t zubo_ipc_ring_buffer_get_max_frame_size();
int zubo_ipc_ring_buffer_get_max_buf_secs();
int zubo_ipc_ring_buffer_set_max_frame_size(int channel, uint32_t size);

// 1 while the node last handed to the user still holds the same frame and none
// of its bytes can have been overwritten; 0 otherwise (also for bad arguments).
int zubo_ipc_ring_buffer_frame_intact(int channel, int user);
