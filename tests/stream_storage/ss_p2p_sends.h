#pragma once
// Stand-ins for the P2P service's playback and download sends: they record what
// the stream storage sent, and the test decides whether the client takes data.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zubo_ipc_sdk/stream_storage/ss_playback.h"

namespace ss_pb_test {

struct SentFragment {
  int session;
  uint32_t start;
  uint32_t end;
};
struct SentRecord {
  int session;
  media_frame_header_t header;
  std::string data;
};
struct SentStatus {
  int session;
  int status;
};

std::vector<SentFragment> sent_fragments();
std::vector<SentRecord> sent_records();
std::vector<SentStatus> sent_statuses();
// Decides the result of each download send (called with the number of records
// taken so far, before this one); null: every send succeeds.
void set_download_answer(std::function<int(size_t taken)> answer);

}  // namespace ss_pb_test
