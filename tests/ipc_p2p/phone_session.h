#pragma once
// A device online on mosquitto running the P2P transfer service with a fake
// application, and phones (tools/phone p2p over tools/p2pcall) that call it
// through the broker.
#include <cjson/cJSON.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/coturn.h"
#include "tests/support/lines.h"
#include "tests/support/online_device.h"
#include "tests/support/testcloud.h"
#include "zubo_ipc_sdk/zubo_ipc_api.h"

namespace p2p_test {

// The namespace's non-loopback address: STUN server and candidates.
inline constexpr char kServerIp[] = "10.9.0.1";

// One phone session: tools/phone p2p in session mode, or running the action
// words given (options and a named command: "live", "talk WAV" ...). Its
// signalling goes through the test broker unless other signalling options are
// given ("--lan-host", IP: the device's LAN channel).
class Phone {
 public:
  // stun_port: the STUN server on kServerIp the phone's token names.
  Phone(const std::string& password, int stun_port, const std::string& name = "phone",
        const std::vector<std::string>& action = {"session"}, const std::vector<std::string>& signalling = {});
  // True once the library session stands (the bridge is linked); else the
  // phone's line is in *why.
  bool connected(std::string* why = nullptr, int ms = 60000);
  // One request and its answer line, parsed; null when none came within ms.
  zubo_test::Json request(const std::string& json, int ms = 20000);
  // The next line the phone prints, parsed; null when none came within ms.
  zubo_test::Json result(int ms);
  bool login(const std::string& extra = "");
  // Sends a command; its answer ({"ok": false} after the wait).
  zubo_test::Json cmd(int cmd, int sub, uint32_t req, const std::vector<uint32_t>& words);
  zubo_test::Json answer(int seconds = 10);
  bool closed(int seconds);
  void quit();

 private:
  std::unique_ptr<zubo_test::ChildProcess> proc_;
};

// Words of an answer's payload.
std::vector<uint32_t> words_of(const cJSON* answer);
int int_of(const cJSON* obj, const char* name);

// An offer of a KCP phone ("phone-x") with session id sid over MQTT, with more
// header members, whose token names the STUN server on kServerIp.
std::string kcp_offer(const std::string& sid, const std::string& header_extra, int stun_port);

// What the fake application saw: "ev N W0,W1,..." per event.
zubo_test::Lines& events();
// The day whose playback query the fake application answers with two recordings
// (1797100000-1797100060, 1797103600-1797103900); every other day has none.
inline constexpr uint32_t kDayWithRecords = 13;
// Talk-back blocks the fake application got: their description and bytes.
struct TalkFrame {
  uint32_t codec, sampleRate, databits, channel;
  std::vector<uint8_t> data;
};
std::vector<TalkFrame> talk_frames();
void clear_talk_frames();

// The fake application holds an event of this number (-1 none) until it is changed.
void hold_event(int event);

// Hands every talk-back block and event on to the door station's own handlers
// after recording it (the event's answer is then theirs); nullptrs: the fake
// application answers again.
void forward_to_application(P2pTalkAudioCb talk, P2pEventCb event);

class P2pServiceTest : public zubo_test::OnlineDeviceTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts the service (max clients 6, main and sub stream, G.711 talk-back); media
  // replaces the default stream description when given.
  int start_service(int def_live_mode = 0, const IpcMediaInfo* media = nullptr);
  std::string password();
  // Signalling the device published of that type ("disconnect", "answer", ...): their "msg" objects.
  std::vector<zubo_test::Json> device_messages(const std::string& type, int ms = 0);
  int alive() const;
  // Topics the cloud's subscriber takes.
  virtual std::vector<std::string> topics() const { return {zubo_test::kOut}; }

  // A phone of this test's STUN server.
  std::unique_ptr<Phone> phone(const std::string& password, const std::string& name = "phone",
                               const std::vector<std::string>& action = {"session"},
                               const std::vector<std::string>& signalling = {}) {
    return std::make_unique<Phone>(password, stun_->port(), name, action, signalling);
  }

  std::vector<zubo_test::Json> seen_;  // device signalling seen so far
  std::unique_ptr<zubo_test::Coturn> stun_;
};

}  // namespace p2p_test
