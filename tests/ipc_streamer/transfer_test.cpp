// The streamer as the P2P transfer service starts it: with the application's
// callbacks and stream description, its gateway skills declared, its session in
// the live-session count, paused by the secret mode.
#include <gtest/gtest.h>

#include "tests/ipc_streamer/streamer_fixture.h"
#include "tests/support/wait.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_transfer.h"

namespace streamer_test {
namespace {

using zubo_test::wait_for;

class StreamerViaTransferTest : public StreamerTest {
 protected:
  bool via_transfer() const override { return true; }
};

TEST_F(StreamerViaTransferTest, StartedCountedAndPausedByTheTransferService) {
  ASSERT_NE(streamer_, nullptr);
  EXPECT_EQ(streamer_->inited.load(), 1u);
  EXPECT_EQ(zubo_ipc_get_alive_session_cnt(), 0);

  // The skills the start-up declared describe the transfer service's streams.
  ASSERT_EQ(zubo_ipc_upload_skills(), 0);
  const zubo_test::Json dev = cloud_->command(std::string(R"({"cmd":"get_device","dev_id":")") + iot_test::kDevId + "\"}");
  const cJSON* list = cJSON_GetObjectItemCaseSensitive(
      cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(dev.get(), "device"), "uploads"), "skill");
  ASSERT_GE(cJSON_GetArraySize(list), 1);
  const cJSON* skill = cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(list, cJSON_GetArraySize(list) - 1), "skill");
  EXPECT_EQ(zubo_test::member_text(skill, "cloudGW"), "1");
  EXPECT_EQ(zubo_test::member_text(skill, "audios"), R"([{"codecType":101,"sampleRate":8000,"dataBit":16,"channels":1}])");

  // A session reaches the application's callbacks and the live-session count.
  request(kSession, 7);
  ASSERT_TRUE(wait_event_count(TRANS_STREAMING_VIDEO_START, 1));
  EXPECT_EQ(zubo_ipc_get_alive_session_cnt(), 1);
  ASSERT_TRUE(wait_frames(7, 25));

  // The secret mode ends the session and refuses requests until it is left.
  ASSERT_EQ(zubo_ipc_tranfser_secret_mode(1), 0);
  ASSERT_TRUE(wait_event_count(TRANS_STREAMING_VIDEO_STOP, 1));
  EXPECT_TRUE(wait_for([] { return zubo_ipc_get_alive_session_cnt() == 0; }));
  request("sess-secret", 7);
  EXPECT_GT(log_.count("streamer is paused!"), 0u);
  EXPECT_EQ(gw_->connections(), 1);
  ASSERT_EQ(zubo_ipc_tranfser_secret_mode(0), 0);
  request(kSession, 7);
  ASSERT_TRUE(wait_event_count(TRANS_STREAMING_VIDEO_START, 2));
  EXPECT_EQ(zubo_ipc_get_alive_session_cnt(), 1);
  EXPECT_EQ(gw_->connections(), 2);
  stop(kSession);
  ASSERT_TRUE(wait_event_count(TRANS_STREAMING_VIDEO_STOP, 2));
  EXPECT_TRUE(wait_for([] { return zubo_ipc_get_alive_session_cnt() == 0; }));
  EXPECT_EQ(gw_->errors(), std::vector<std::string>{});
}

}  // namespace
}  // namespace streamer_test
