// Datagrams into a running ICE agent, on its socket from its remote candidate's
// address: the input cut at "\n@@\n" into up to four datagrams, each sent as it
// came and again re-signed (a request with the agent's password, a response with
// the peer's, carrying the id of the agent's check in flight), so that fuzzed
// checks and answers get past MESSAGE-INTEGRITY. The agent's own STUN query is
// answered by the same peer, which gives it a candidate to check from.
#include <uv.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "p2p/src/ice/zubo_ice.h"
#include "p2p/src/ice/zubo_ice_internal.h"
#include "p2p/src/zubo_log.h"
#include "tests/support/netns.h"
#include "tests/support/uv_udp_peer.h"

namespace {

constexpr const char* kLocalUfrag = "fzag";
constexpr const char* kLocalPwd = "fuzz-agent-password-0123";
constexpr const char* kRemoteUfrag = "peer";
constexpr const char* kRemotePwd = "peer-password-0123456789";

zubo_p2p_str_t key_of(const char* text) { return {const_cast<char*>(text), static_cast<int>(std::strlen(text))}; }

// Answer to a Binding request without USERNAME (the agent's server query):
// success with XOR-MAPPED-ADDRESS = its source.
std::vector<uint8_t> server_answer(const uint8_t* d, size_t n, const p2p_sockaddr_t& from) {
  stun_msg_t* req = nullptr;
  if (zubo_p2p_stun_msg_decode(d, n, 0, &req, nullptr, nullptr) != 0) return {};
  std::vector<uint8_t> out;
  stun_msg_t* resp = nullptr;
  if (req->type == ZUBO_P2P_STUN_BINDING_REQUEST &&
      zubo_p2p_stun_msg_find_attr(req, ZUBO_P2P_STUN_ATTR_USERNAME, 0) == nullptr &&
      zubo_p2p_stun_msg_create_response(req, 0, nullptr, &resp) == 0) {
    zubo_p2p_stun_msg_add_sockaddr_attr(resp, ZUBO_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, &from);
    out.resize(512);
    unsigned len = 512;
    if (zubo_p2p_stun_msg_encode(resp, out.data(), &len, 0, nullptr) == 0) {
      out.resize(len);
    } else {
      out.clear();
    }
    zubo_p2p_stun_msg_free(resp);
  }
  zubo_p2p_stun_msg_free(req);
  return out;
}

// The datagram re-signed for the agent; empty when it is not a STUN message.
std::vector<uint8_t> resigned(const std::string& pkt, const ice_session_t* ice) {
  stun_msg_t* msg = nullptr;
  if (zubo_p2p_stun_msg_decode(reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size(), 0, &msg, nullptr,
                               nullptr) != 0) {
    return {};
  }
  const bool request = (msg->type & 0x0110) == 0;
  if (!request) {
    for (const ice_check_t* c : ice->checks) {
      if (c->req != nullptr) std::memcpy(msg->tsx_id, c->req->msg.tsx_id, sizeof msg->tsx_id);
    }
  }
  const zubo_p2p_str_t key = key_of(request ? kLocalPwd : kRemotePwd);
  std::vector<uint8_t> out(pkt.size() + 128);
  unsigned len = static_cast<unsigned>(out.size());
  if (zubo_p2p_stun_msg_encode(msg, out.data(), &len, 0, &key) == 0) {
    out.resize(len);
  } else {
    out.clear();
  }
  zubo_p2p_stun_msg_free(msg);
  return out;
}

bool in(const std::vector<ice_candidate_t*>& list, const ice_candidate_t* c) {
  return std::find(list.begin(), list.end(), c) != list.end();
}

// What must hold however the datagrams went.
void check_agent(const ice_session_t* ice) {
  fuzz::check(ice->state >= ZUBO_P2P_ICE_STATE_CHECK && ice->state <= ZUBO_P2P_ICE_STATE_FAILED, "agent in CHECK or later");
  fuzz::check(ice->remote.count <= kIceMaxRemoteCandidates && ice->remote.count == ice->remote.list.size(),
              "remote list bounded and counted");
  for (const std::vector<ice_check_t*>* list : {&ice->checks, &ice->valid}) {
    for (size_t i = 0; i < list->size(); ++i) {
      const ice_check_t* c = (*list)[i];
      fuzz::check(in(ice->local.list, c->local) && in(ice->remote.list, c->remote), "pairs use listed candidates");
      fuzz::check(i == 0 || (*list)[i - 1]->priority >= c->priority, "pairs in descending priority");
    }
  }
  fuzz::check(ice->nominated == nullptr ||
                  std::find(ice->valid.begin(), ice->valid.end(), ice->nominated) != ice->valid.end(),
              "the nominated pair is a valid pair");
  if (ice->state == ZUBO_P2P_ICE_STATE_CONNECTED) fuzz::check(ice->nominated != nullptr, "connected on a nominated pair");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uv_loop_t* loop = [] {
    zubo_p2p_log_set_quiet(1);
    // Only loopback: the agent offers no address of the machine.
    zubo_test::enter_new_netns();
    auto* l = new uv_loop_t;
    uv_loop_init(l);
    return l;
  }();
  const std::vector<std::string> parts = fuzz::split_parts(data, size, 4);

  p2p_sockaddr_t agent_addr{};
  std::unique_ptr<zubo_test::UdpPeer> peer;
  peer = std::make_unique<zubo_test::UdpPeer>(loop, [&](const uint8_t* d, size_t n, const sockaddr_in& from) {
    zubo_p2p_sockaddr_from_native(&agent_addr, reinterpret_cast<const sockaddr*>(&from));
    const std::vector<uint8_t> answer = server_answer(d, n, agent_addr);
    if (!answer.empty()) peer->send(answer, from);
  });
  fuzz::check(peer->bound(), "peer socket bound");

  ice_config_t cfg{};
  cfg.role = size > 0 && (data[0] & 1) ? ZUBO_P2P_ICE_ROLE_CONTROLLED : ZUBO_P2P_ICE_ROLE_CONTROLLING;
  cfg.loop = loop;
  cfg.nomination_wait = 200;
  std::snprintf(cfg.local_ufrag, sizeof cfg.local_ufrag, "%s", kLocalUfrag);
  std::snprintf(cfg.local_pwd, sizeof cfg.local_pwd, "%s", kLocalPwd);
  std::snprintf(cfg.ice_servers, sizeof cfg.ice_servers, "[{\"urls\": \"stun:127.0.0.1:%d\"}]", peer->port());
  ice_session_t* ice = nullptr;
  fuzz::check(zubo_p2p_ice_create(&cfg, &ice) == 0, "agent created");
  zubo_p2p_ice_set_remote_credentials(ice, kRemoteUfrag, kRemotePwd);
  const std::string line = "a=candidate:1 1 UDP 2130706431 127.0.0.1 " + std::to_string(peer->port()) + " typ host";
  fuzz::check(zubo_p2p_ice_add_remote_candidate(ice, line.c_str()) == 0, "remote candidate added");
  // Up to the agent's first check in flight.
  zubo_test::run_until(
      loop,
      [&] {
        return std::any_of(ice->checks.begin(), ice->checks.end(), [](const ice_check_t* c) { return c->req != nullptr; });
      },
      2000);

  sockaddr_storage to{};
  zubo_p2p_sockaddr_to_native(&agent_addr, &to);
  const auto& dst = *reinterpret_cast<const sockaddr_in*>(&to);
  for (const std::string& part : parts) {
    if (part.empty() || agent_addr.family == 0) continue;
    peer->send(reinterpret_cast<const uint8_t*>(part.data()), part.size(), dst);
    const std::vector<uint8_t> signed_copy = resigned(part, ice);
    if (!signed_copy.empty()) peer->send(signed_copy, dst);
    // Both datagrams are read and handled (the loop takes what is queued).
    uv_run(loop, UV_RUN_NOWAIT);
    uv_run(loop, UV_RUN_NOWAIT);
    check_agent(ice);
  }
  zubo_p2p_ice_destroy(ice);
  peer.reset();
  uv_run(loop, UV_RUN_NOWAIT);
  return 0;
}
