#pragma once
// Link-layer capture on one network interface (the WiFi sniffer on "wlan0" in
// monitor mode). On the board the descriptor is an AF_PACKET raw socket for all
// protocols bound to the interface (SO_BINDTODEVICE); on the host it is a local
// datagram socket that receives the frames a test injects with sim_inject_frame
// (platform/sim.h). Either way the caller uses the ordinary socket calls on it
// (setsockopt SO_RCVTIMEO, recv, shutdown, close). -1 with errno on failure.
int plat_packet_socket(const char* ifname);
