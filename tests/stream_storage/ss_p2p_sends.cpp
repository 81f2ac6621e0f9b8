/*
 * Records the download and playback sends into one process-wide Sent instance under its mutex, and
 * the accessors return copies. The data send reads the test's answer and the record count under
 * the lock, calls the answer without it, so a slow answer never blocks a reader, and records the
 * frame only when the answer is 0.
 */
#include "tests/stream_storage/ss_p2p_sends.h"

#include <mutex>

namespace ss_pb_test {
namespace {

struct Sent {
  std::mutex mutex;
  std::vector<SentFragment> fragments;
  std::vector<SentRecord> records;
  std::vector<SentStatus> statuses;
  // Empty means every download send succeeds.
  std::function<int(size_t)> answer;
};

Sent& sent() {
  static Sent s;
  return s;
}

}  // namespace

std::vector<SentFragment> sent_fragments() {
  std::lock_guard lock(sent().mutex);
  return sent().fragments;
}

std::vector<SentRecord> sent_records() {
  std::lock_guard lock(sent().mutex);
  return sent().records;
}

std::vector<SentStatus> sent_statuses() {
  std::lock_guard lock(sent().mutex);
  return sent().statuses;
}

void set_download_answer(std::function<int(size_t)> answer) {
  std::lock_guard lock(sent().mutex);
  sent().answer = std::move(answer);
}

}  // namespace ss_pb_test

using ss_pb_test::sent;

int zubo_ipc_playback_send_fragment_end(int session, const TransferFragment* fragment) {
  // A null fragment is refused with -2 and not recorded.
  if (fragment == nullptr) return -2;
  std::lock_guard lock(sent().mutex);
  sent().fragments.push_back({session, fragment->start, fragment->end});
  return 0;
}

int zubo_ipc_4_app_download_data(int session, const media_frame_header_t* header, const uint8_t* data) {
  if (header == nullptr || data == nullptr) return -2;
  std::function<int(size_t)> answer;
  size_t taken = 0;
  {
    std::lock_guard lock(sent().mutex);
    answer = sent().answer;
    taken = sent().records.size();
  }
  // taken counts the records before this one, so an answer refusing at 5 lets exactly five
  // through.
  const int rc = answer ? answer(taken) : 0;
  // A refusal goes back to the storage unrecorded.
  if (rc != 0) return rc;
  std::lock_guard lock(sent().mutex);
  sent().records.push_back({session, *header, std::string(reinterpret_cast<const char*>(data), header->size)});
  return 0;
}

int zubo_ipc_4_app_download_status(int session, int status) {
  std::lock_guard lock(sent().mutex);
  sent().statuses.push_back({session, status});
  return 0;
}
