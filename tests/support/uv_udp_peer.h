#pragma once
// Test helpers around one libuv loop run on the test's thread: a UDP endpoint on
// loopback with a receive hook, and running the loop until a condition holds.
#include <uv.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zubo_test {

// Runs the loop one turn at a time until pred holds or ms have passed; pred's value.
template <typename Pred>
bool run_until(uv_loop_t* loop, Pred pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  uv_timer_t tick;
  uv_timer_init(loop, &tick);
  uv_timer_start(&tick, [](uv_timer_t*) {}, 5, 5);
  while (!pred() && std::chrono::steady_clock::now() < end) uv_run(loop, UV_RUN_ONCE);
  uv_close(reinterpret_cast<uv_handle_t*>(&tick), nullptr);
  uv_run(loop, UV_RUN_NOWAIT);
  return pred();
}

// Closes every handle left on the loop and runs it dry.
inline void drain_loop(uv_loop_t* loop) {
  uv_run(loop, UV_RUN_NOWAIT);
  uv_walk(
      loop,
      [](uv_handle_t* h, void*) {
        if (!uv_is_closing(h)) uv_close(h, nullptr);
      },
      nullptr);
  uv_run(loop, UV_RUN_DEFAULT);
}

// A UDP socket bound to 127.0.0.1 (free port) whose datagrams go to on_recv.
class UdpPeer {
 public:
  using Recv = std::function<void(const uint8_t* data, size_t len, const sockaddr_in& from)>;

  UdpPeer(uv_loop_t* loop, Recv on_recv, const char* ip = "127.0.0.1", int port = 0) : on_recv_(std::move(on_recv)) {
    handle_ = new uv_udp_t;
    uv_udp_init(loop, handle_);
    handle_->data = this;
    sockaddr_in a{};
    uv_ip4_addr(ip, port, &a);
    bound_ = uv_udp_bind(handle_, reinterpret_cast<sockaddr*>(&a), 0) == 0;
    int len = sizeof addr_;
    uv_udp_getsockname(handle_, reinterpret_cast<sockaddr*>(&addr_), &len);
    uv_udp_recv_start(
        handle_,
        [](uv_handle_t*, size_t, uv_buf_t* buf) {
          static char storage[65536];
          *buf = uv_buf_init(storage, sizeof storage);
        },
        [](uv_udp_t* h, ssize_t n, const uv_buf_t* buf, const sockaddr* from, unsigned) {
          auto* self = static_cast<UdpPeer*>(h->data);
          if (n <= 0 || from == nullptr || self == nullptr || !self->on_recv_) return;
          self->on_recv_(reinterpret_cast<const uint8_t*>(buf->base), static_cast<size_t>(n),
                         *reinterpret_cast<const sockaddr_in*>(from));
        });
  }
  ~UdpPeer() {
    handle_->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(handle_), [](uv_handle_t* h) { delete reinterpret_cast<uv_udp_t*>(h); });
  }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  void send(const uint8_t* data, size_t len, const sockaddr_in& to) {
    uv_buf_t b = uv_buf_init(const_cast<char*>(reinterpret_cast<const char*>(data)), static_cast<unsigned>(len));
    uv_udp_try_send(handle_, &b, 1, reinterpret_cast<const sockaddr*>(&to));
  }
  void send(const std::vector<uint8_t>& data, const sockaddr_in& to) { send(data.data(), data.size(), to); }
  const sockaddr_in& addr() const { return addr_; }
  int port() const { return ntohs(addr_.sin_port); }
  bool bound() const { return bound_; }
  void set_recv(Recv r) { on_recv_ = std::move(r); }

 private:
  uv_udp_t* handle_;
  sockaddr_in addr_{};
  bool bound_ = false;
  Recv on_recv_;
};

}  // namespace zubo_test
