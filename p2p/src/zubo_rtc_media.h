#pragma once
// Media of WebRTC sessions: the DTLS-SRTP handshake over the ICE pair, SRTP keys,
// demultiplexing of received datagrams, frame send and receive, the streaming step
// (audio and video out, RTP and RTCP in, retransmission on NACK) and the report.
#include <cstddef>
#include <cstdint>

struct rtc_session_t;
struct rtc_frame_t;

// Largest datagram taken by the demultiplexer; longer ones are dropped.
inline constexpr int RTC_MEDIA_DATAGRAM_MAX = 2048;
// A receive queue takes a datagram only while it holds fewer bytes than this.
inline constexpr int RTC_MEDIA_QUEUE_BOUND = 51200;
// DTLS-SRTP negotiation limit.
inline constexpr uint32_t RTC_DTLS_LIMIT_MS = 15000;
// Outgoing audio packets: room for RTP header and payload, and the largest frame
// that leaves room for the SRTP tag inside it.
inline constexpr int RTC_AUDIO_OUT_ROOM = 500;
inline constexpr int RTC_AUDIO_FRAME_MAX = RTC_AUDIO_OUT_ROOM - 12 - 10;
// Received audio entries: room for the fixed RTP header and payload.
inline constexpr int RTC_AUDIO_IN_ROOM = 320;
// Interval of the "report" signalling message.
inline constexpr uint64_t RTC_REPORT_INTERVAL_MS = 5000;

// Creates the frame lists and receive queues of a WebRTC session; 0 or -1.
int rtc_media_create(rtc_session_t* session);
// Releases everything the media part owns, wiping key material.
void rtc_media_free(rtc_session_t* session);
// Closes the four frame lists (frame calls then return -13).
void rtc_media_close(rtc_session_t* session);

// 0 while the received-audio list is open, else -13.
int rtc_media_check(rtc_session_t* session);

// DTLS set-up at P2P_CONNECT entry: identity, local fingerprint, SSL context; 0 or -1.
int rtc_dtls_setup(rtc_session_t* session);
// One handshake step; updates the session's DTLS result (1 keys ready, -1 failed).
void rtc_dtls_handshake_step(rtc_session_t* session);

// Worker entry of a received datagram of a WebRTC session.
void rtc_media_on_packet(rtc_session_t* session, const uint8_t* data, size_t len);
// A decrypted RTP packet: audio of the peer's audio stream onto the received list.
void rtc_media_rtp_packet(rtc_session_t* session, const uint8_t* packet, int len);
// A decrypted compound RTCP packet, walked and handled packet by packet.
void rtc_media_rtcp_packets(rtc_session_t* session, const uint8_t* packet, int len);
// Streaming step of the worker: audio and video out, RTP and RTCP in, the report.
void rtc_media_stream_step(rtc_session_t* session);

// Frame calls of the embedding program (any thread).
int rtc_media_send_frame(rtc_session_t* session, const rtc_frame_t* frame);
int rtc_media_recv_frame(rtc_session_t* session, rtc_frame_t* frame);

// Logs a sender or receiver report (packet from its common header); 0, or -1 when
// the length cannot hold what its header announces.
int rtc_rtcp_dump_report(const uint8_t* packet, int len);

// Limit of the DTLS-SRTP negotiation (tests shorten it).
void rtc_dtls_set_limit_ms(uint32_t ms);
uint32_t rtc_dtls_limit_ms();

// Peer-certificate check: 0 when the certificate (DER) has the fingerprint the
// description names ("sha-256" and hex pairs, compared over the whole text, case
// ignored), else -1.
int rtc_dtls_verify_fingerprint(const char* description_value, const uint8_t* der, size_t der_len);
