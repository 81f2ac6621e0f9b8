#pragma once
// Data channels of a KCP session: one KCP stream each, message pieces encrypted
// with AES-128-CBC under a random IV, datagrams tagged with HMAC-SHA1 and spread
// over the session's transports by weight.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

struct rtc_session_t;
struct ikcp_cb;
struct zubo_p2p_mbuf_queue;

inline constexpr uint32_t RTC_CTRL_CONV = 0x010000F3;
inline constexpr int RTC_CTRL_BUFFER = 102400;
inline constexpr int RTC_PIECE_MAX = 1300;
inline constexpr int RTC_IV_LEN = 16;
inline constexpr int RTC_TAG_LEN = 20;
inline constexpr int RTC_MIN_DATAGRAM = 24 + RTC_TAG_LEN;
// Tries of one piece whose encryption keeps failing.
inline constexpr int RTC_ENCRYPT_TRIES = 3;

struct rtc_channel_t {
  rtc_session_t* session;
  zubo_p2p_mbuf_queue* send_buf;
  zubo_p2p_mbuf_queue* recv_buf;
  std::condition_variable cond;
  std::mutex mutex;
  std::atomic<int32_t> reader_waiting;
  ikcp_cb* kcp;
  int32_t index;
  int32_t relay_order;
  uint32_t last_tcp_sn;
  // Per send-window slot (sequence number modulo the window): the data segment
  // last sent over TCP after the peer was heard there, as 1 << 32 | sn (0: none).
  std::vector<uint64_t> tcp_delivered;
  // Written by callers or the worker, read by the other.
  std::atomic<uint64_t> write_bytes, read_bytes;
  uint64_t send_bytes, recv_bytes;
  std::atomic<uint64_t> socket_send_bytes, socket_recv_bytes;
  std::atomic<uint64_t> first_send_ms, first_write_ms, first_read_ms, first_read_try_ms, first_data_ms;
  void* aes_enc;
  void* aes_dec;
};

// Creates the channel array of a KCP session (channel count + 1 entries) with their
// buffers and KCP engines; 0 or -1.
int rtc_channels_create(rtc_session_t* session);
// Creates every channel's AES contexts from the session key; 0 or -1.
int rtc_channels_init_aes(rtc_session_t* session);
// Closes both buffers of every channel: readers and writers get -13.
void rtc_channels_close(rtc_session_t* session);
// Frees the channel array (engines, buffers, AES contexts).
void rtc_channels_free(rtc_session_t* session);
// KCP update of every channel (worker).
void rtc_channels_update(rtc_session_t* session, uint64_t now_ms);

// Bytes accepted, -3 (nothing in time, or length < 1), -13 (closed).
int rtc_channel_write(rtc_session_t* session, int index, const uint8_t* data, int length, int wait_ms);
// 0 with the count in *length, -3 (nothing within the wait), -13 (closed).
int rtc_channel_read(rtc_channel_t* channels, int index, uint8_t* buf, int* length, int wait_ms);
// Receive hook of the KCP engine: plaintext length, -1 for a bad length, or the
// cipher's error code.
int ctx_session_chan_process_pkt(void* channel, const char* piece, int length, char* out);
// KCP output callback: tags the unit and sends it over the weighted transports; 0,
// or -1 when none of them took it.
int rtc_kcp_output(const char* unit, int length, ikcp_cb* kcp, void* channel);
// Demultiplexes one received datagram of a KCP session (worker).
void rtc_channels_on_packet(rtc_session_t* session, const uint8_t* data, size_t len);
// Test seam: when set, every tagged datagram a session sends is also handed here.
using rtc_datagram_tap_fn = void (*)(rtc_session_t* session, const uint8_t* data, size_t len);
void rtc_channel_set_tap(rtc_datagram_tap_fn tap);
// Bytes a channel's buffer holds beyond 320000 (send and receive).
void rtc_channel_excess(rtc_channel_t* channel, int* send_excess, int* recv_excess);
