#pragma once
// NAT detector: classifies the NAT in front of this device for one address family
// with three mapping tests and two filtering tests (classic Binding requests with
// CHANGE-REQUEST) against two servers. Result: NAT type 1-9, or -1 not carried
// out, -2 a server name did not resolve, -3 a mapping test failed. Worker thread only.
#include <uv.h>

#include <cstddef>
#include <cstdint>

#include "p2p/src/stun/zubo_stun_message.h"

struct nat_detector_t;

struct nat_detector_cfg_t {
  uv_loop_t* loop;
  char server1[128];
  char server2[128];
  int32_t port1;
  int32_t port2;
  char username[64];
  char password[64];
  p2p_sockaddr_t local_addr;  // "0.0.0.0" or "::" port 0; its family is the detector's
  void (*on_result)(nat_detector_t* det, int family, int nat_type);
};

int zubo_p2p_nat_detector_create(const nat_detector_cfg_t* cfg, nat_detector_t** out);
// From inside the result callback, the detector goes when the callback has returned.
int zubo_p2p_nat_detector_destroy(nat_detector_t* det);
int zubo_p2p_nat_detector_set_user_data(nat_detector_t* det, void* data);
void* zubo_p2p_nat_detector_get_user_data(const nat_detector_t* det);

// Receive-buffer callback of the detector's UDP socket: its own 2000-byte area.
void zubo_p2p_nat_detector_alloc_cb(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
