#pragma once
// H.264 RTP packetizer, packetization mode 1 (RFC 6184): FU-A for NAL units with
// bodies over 1190 bytes, a one-unit STAP-A for the others.
#include <cstdint>

#include "p2p/src/rtp/zubo_frame.h"

constexpr int ZUBO_P2P_H264_MAX_FRAGMENT = 1190;

// Packetizes every NAL unit of Annex-B data onto the list; the number of packets or -1
// (packets already made stay on the list for the caller to release).
int zubo_p2p_h264_packetize(zubo_p2p_memory_pool_t* pool, const uint8_t* data, int length,
                            zubo_p2p_rtc_packet_list_t* list);
// Next NAL unit from pos: its body (after the header byte) up to *nal_end; 0 or -1.
int zubo_p2p_h264_find_nal(const uint8_t* pos, const uint8_t* end, const uint8_t** nal, const uint8_t** nal_end,
                           uint8_t* header);
int zubo_p2p_h264_packetize_nal(zubo_p2p_memory_pool_t* pool, const uint8_t* body, int length, uint8_t header,
                                zubo_p2p_rtc_packet_list_t* list);
int zubo_p2p_h264_packetize_fua(zubo_p2p_memory_pool_t* pool, const uint8_t* body, int length, uint8_t header,
                                zubo_p2p_rtc_packet_list_t* list);
int zubo_p2p_h264_packetize_stapa(zubo_p2p_memory_pool_t* pool, const uint8_t* body, int length, uint8_t header,
                                  zubo_p2p_rtc_packet_list_t* list);
