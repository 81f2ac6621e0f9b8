#pragma once
// Session command protocol: one command thread per occupied slot reads the
// phone's commands on channel 0, changes the slot's streams, raises the
// application's events, answers, and frees the slot when the session ends.
#include <cstdint>

#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_transfer.h"

// Header of every command and answer on channel 0 (little-endian on the wire).
struct p2p_cmd_head_t {
  uint32_t magic;
  uint32_t req_id;
  uint32_t reserved;
  uint16_t cmd;
  uint16_t sub;
  uint32_t len;
};
static_assert(sizeof(p2p_cmd_head_t) == 20);

inline constexpr uint32_t P2P_CMD_PAYLOAD_MAX = 240;

// One command record gathered from channel-0 reads: each read brings at most
// the bytes the record still lacks. The payload words past its length are 0.
struct p2p_cmd_reader_t {
  uint8_t buf[sizeof(p2p_cmd_head_t) + P2P_CMD_PAYLOAD_MAX];
  uint32_t got;
  uint32_t want;
  bool have_head;
  p2p_cmd_head_t head;
  uint32_t words[P2P_CMD_PAYLOAD_MAX / 4 + 2];
};

enum { P2P_CMD_TOO_LONG = -1, P2P_CMD_MORE = 0, P2P_CMD_RECORD = 1, P2P_CMD_BAD_MAGIC = 2 };

// Empties the reader for the next record.
void p2p_cmd_reader_reset(p2p_cmd_reader_t* r);
// Where the next read goes and how many bytes it may bring.
uint8_t* p2p_cmd_reader_room(p2p_cmd_reader_t* r, uint32_t* len);
// Takes n bytes read into the room (handle names the session in logs):
// P2P_CMD_RECORD when head and words hold a whole record, P2P_CMD_BAD_MAGIC for a
// whole record whose header lacks P2P_MAGIC (not to be run), P2P_CMD_MORE, or
// P2P_CMD_TOO_LONG for a header whose payload exceeds P2P_CMD_PAYLOAD_MAX.
int p2p_cmd_reader_add(p2p_cmd_reader_t* r, uint32_t n, int handle);

enum : uint16_t {
  P2P_CMD_NONE = 0,
  P2P_CMD_APP_QUERY = 1,
  P2P_CMD_TALK_FORMAT = 2,
  P2P_CMD_PLAYBACK_QUERY = 3,
  P2P_CMD_UNSUPPORTED = 4,
  P2P_CMD_LIVE_MODE_QUERY = 5,
  P2P_CMD_LIVE_CTRL = 6,
  P2P_CMD_PLAYBACK_CTRL = 7,
  P2P_CMD_SPEAKER_CTRL = 8,
  P2P_CMD_LIVE_MODE_SET = 9,
  P2P_CMD_FIXED_QUERY = 10,
  P2P_CMD_DOWNLOAD_CTRL = 11,
};

// Starts the slot's command thread (run state already 1): 0 or the creation error.
int p2p_session_start(ipc_p2p_session_t* slot);
// Command threads started and not yet done with their slots: the slots may be
// freed only once it is 0.
int p2p_session_threads();
// Answers req with payload on channel 0 while the slot is open: 0; -2 bad
// arguments; -3 no memory; the write's error.
int __p2p_session_pack_resp(ipc_p2p_session_t* slot, const p2p_cmd_head_t* req, const void* payload, uint32_t len);
// Waits until the slot's frame sender is outside a send (two idle polls, at most 9 s).
void __p2p_wait_concurr_idle(ipc_p2p_session_t* slot);
// Stops talk-back held by the slot's session: 0; -1 not on or owned by another; -2 no slot.
int __p2p_session_trans_speaker_stop(ipc_p2p_session_t* slot);

// Download control of a slot (command 11), answered by the download service.
void p2p_download_ctrl(ipc_p2p_session_t* slot, const p2p_cmd_head_t* req, const uint32_t* payload);
