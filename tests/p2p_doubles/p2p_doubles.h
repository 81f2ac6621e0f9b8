#pragma once
// What the doubles of the session and signalling modules were asked to do.
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "p2p/src/zubo_rtc_ctx.h"

namespace p2p_doubles {

struct Recorder {
  std::mutex mutex;
  std::vector<std::string> signaling;        // messages handed to the worker's processing
  std::vector<rtc_session_cfg_t> created;    // creation records given to the constructor
  std::vector<int> retransmitted;            // handles
  std::vector<std::pair<int, int>> marked;   // (handle, path)
  std::atomic<bool> create_fails{false};
  std::atomic<int> freed{0};
};

Recorder& recorder();

// A session in the given state, registered on the context's list.
rtc_session_t* add_session(rtc_ctx_t* ctx, const char* remote_id, const char* session_id, int state);

}  // namespace p2p_doubles
