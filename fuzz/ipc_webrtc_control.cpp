// WebRTC control messages from the module channel, fed arbitrary JSON: two slots
// stand in use (session ids "s0" and "s1", no threads), so commands reach them;
// the speaker's owner stays one slot and the slot flags stay bytes of the slots.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_webrtc.h"

namespace {

int on_event(p2p_transfer_event_e event, void* args) {
  fuzz::check(event == TRANS_SPEAKER_START || event == TRANS_SPEAKER_STOP, "event");
  fuzz::check(static_cast<const TransferEventSession*>(args)->channel == 2, "event record");
  return 0;
}

bool setup() {
  if (zubo_ipc_webrtc_audio_init(nullptr, on_event, nullptr) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    ipc_webrtc_session_t& s = g_ipc_webrtc.sessions[i];
    s.index = static_cast<uint8_t>(i);
    s.session_id[0] = 's';
    s.session_id[1] = static_cast<char>('0' + i);
    s.in_use = 1;
    s.running = 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = setup();
  fuzz::check(ready, "setup");
  cJSON* msg = cJSON_ParseWithLength(reinterpret_cast<const char*>(data), size);
  zubo_ipc_webrtc_parse(msg);
  cJSON_Delete(msg);
  fuzz::check(g_ipc_webrtc.speaker_on.load() == 0 || g_ipc_webrtc.speaker_on.load() == 1, "speaker on");
  fuzz::check(g_ipc_webrtc.speaker_index.load() >= 0 && g_ipc_webrtc.speaker_index.load() < 2, "speaker owner");
  int alive = -1;
  fuzz::check(zubo_ipc_webrtc_alive_cnt(&alive) == 0 && alive == 2, "slots");
  return 0;
}
