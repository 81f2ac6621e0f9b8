// Two engines on real threads as the library runs them: per side a writer, a reader
// and a worker (input, update every 10 ms), joined by a seeded lossy pipe.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "tests/p2p_kcp/kcp_pair.h"
#include "tests/support/wait.h"

namespace {

using namespace kcp_test;
using Clock = std::chrono::steady_clock;

// kMessages go each way; kWnd sets both windows and, at 1600 bytes per message, each queue's byte
// budget.
constexpr uint32_t kMessages = 1000;
constexpr int kWnd = 128;

// Truncated to 32 bits, so every time comparison below uses a signed difference.
uint32_t ms_now() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

struct SoakRow {
  int loss_pct;
  int dup_pct;
  int reorder_pct;
  uint32_t seed;
};

void PrintTo(const SoakRow& r, std::ostream* os) { *os << "loss " << r.loss_pct << " %, seed " << r.seed; }

// One direction of the pipe: datagrams with the time they are due.
struct Wire {
  std::mutex lock;
  std::deque<std::pair<uint32_t, std::string>> q;
  std::mt19937 rng;
  SoakRow row;

  void put(const char* buf, int len) {
    // The lock is needed because take runs on the peer's worker thread while this side's engine
    // outputs here.
    std::lock_guard<std::mutex> g(lock);
    auto pct = [&] { return static_cast<int>(rng() % 100); };
    if (pct() < row.loss_pct) return;
    const int copies = pct() < row.dup_pct ? 2 : 1;
    // Normal datagrams are due in 5 ms and reordered ones in 20, so one sent up to 15 ms later can
    // overtake them.
    const uint32_t due = ms_now() + 5 + (pct() < row.reorder_pct ? 15 : 0);
    for (int i = 0; i < copies; ++i) q.emplace_back(due, std::string(buf, static_cast<size_t>(len)));
  }
  // The datagrams due now (reordered ones wait behind later ones).
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::string> out;
    const uint32_t now = ms_now();
    // Scans the whole deque, not just its front, so due datagrams behind a later-due reordered one
    // still leave.
    for (auto it = q.begin(); it != q.end();) {
      if (static_cast<int32_t>(now - it->first) >= 0) {
        out.push_back(std::move(it->second));
        it = q.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
};

struct End {
  zubo_p2p_mbuf_queue* sndq;
  zubo_p2p_mbuf_queue* rcvq;
  ikcp_cb* kcp;
  Wire* out;  // towards the peer
  Wire* in;
  // Atomic because reader and writer threads set these while the main thread polls them.
  std::atomic<uint32_t> received{0};
  std::atomic<bool> fault{false};
};

int soak_output(const char* buf, int len, ikcp_cb*, void* user) {
  static_cast<End*>(user)->out->put(buf, len);
  // Always reports success, so wire loss stays invisible to the engine as on a real network.
  return len;
}

int soak_hook(void*, const char* data, int len, char* dst) {
  for (int i = 0; i < len; ++i) dst[i] = static_cast<char>(data[i] ^ kCipherKey);
  return len;
}

class KcpSoak : public ::testing::TestWithParam<SoakRow> {};

TEST_P(KcpSoak, MessagesArriveOnceInOrderIntactAndEveryBlockReturns) {
  const SoakRow row = GetParam();
  zubo_p2p_block_allocator_t* alloc = zubo_p2p_block_allocator_create(ZUBO_P2P_MBUF_BLOCK_UNIT, 100);
  Wire wires[2];
  End ends[2];
  for (int i = 0; i < 2; ++i) {
    // Each direction and each row get a distinct random sequence for the loss, duplication and
    // reorder draws.
    wires[i].rng.seed(row.seed * 2 + static_cast<uint32_t>(i));
    wires[i].row = row;
    End& e = ends[i];
    e.sndq = zubo_p2p_mbuf_queue_create(kWnd * 1600, alloc);
    e.rcvq = zubo_p2p_mbuf_queue_create(kWnd * 1600, alloc);
    // Both ends use conversation id 3 and pass their End as the user value soak_output receives.
    e.kcp = ikcp_create(3, &e, e.sndq, e.rcvq);
    e.out = &wires[i];
    e.in = &wires[1 - i];
    ikcp_setoutput(e.kcp, soak_output);
    ikcp_set_pkt_process(e.kcp, soak_hook);
    ikcp_wndsize(e.kcp, kWnd, kWnd);
    ikcp_nodelay(e.kcp, 0, 10, 20, 1);
    ikcp_setmtu(e.kcp, 1400);
  }

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    End& e = ends[i];
    threads.emplace_back([&e, &stop] {  // worker
      // Delivers due datagrams every 1 ms and updates the engine every 10 ms, the interval given
      // to ikcp_nodelay.
      uint32_t next = ms_now();
      while (!stop) {
        for (const std::string& d : e.in->take()) ikcp_input(e.kcp, d.data(), static_cast<long>(d.size()), ms_now());
        if (static_cast<int32_t>(ms_now() - next) >= 0) {
          ikcp_update(e.kcp, ms_now());
          next = ms_now() + 10;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    threads.emplace_back([&e, &stop, i, row] {  // writer
      std::mt19937 rng(row.seed + 100 + static_cast<uint32_t>(i));
      for (uint32_t n = 0; n < kMessages && !stop;) {
        // Sizes run from 12 to 1300 bytes inclusive, under the 1400 MTU and the reader's 1600-byte
        // buffer.
        const std::string m = make_message(n, 12 + rng() % (1300 - 12 + 1));
        zubo_p2p_mbuf* b = zubo_p2p_mbuf_alloc(e.sndq, IKCP_HEADROOM + static_cast<int>(m.size()), IKCP_HEADROOM);
        if (!b) {  // send budget spent: wait for acknowledgements
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          // continue skips ++n, so the same message index is retried.
          continue;
        }
        for (size_t k = 0; k < m.size(); ++k) b->data[k] = static_cast<uint8_t>(m[k] ^ kCipherKey);
        // A refused send is recorded as a fault; the message still counts as written.
        if (ikcp_send_mbuf(e.kcp, b, static_cast<int>(m.size())) != 0) e.fault = true;
        ++n;
      }
    });
    threads.emplace_back([&e, &stop] {  // reader
      std::string buf(1600, '\0');
      while (!stop && e.received < kMessages) {
        const int n = ikcp_recv_mbufwithdata(e.kcp, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        // Each message must carry an index equal to the count received so far, so any loss,
        // duplicate or reordering that reaches the reader is a fault.
        if (check_message(buf.substr(0, static_cast<size_t>(n))) != static_cast<long>(e.received.load())) e.fault = true;
        e.received++;
      }
    });
  }
  // Ends early on any fault so a broken row does not wait out the whole limit.
  const bool done = zubo_test::wait_for(
      [&] { return (ends[0].received == kMessages && ends[1].received == kMessages) || ends[0].fault || ends[1].fault; },
      100000);
  // Let the last acknowledgements through, then stop every thread.
  zubo_test::wait_for([&] { return ikcp_waitsnd(ends[0].kcp) == 0 && ikcp_waitsnd(ends[1].kcp) == 0; }, 10000);
  stop = true;
  for (std::thread& t : threads) t.join();

  EXPECT_TRUE(done);
  for (End& e : ends) {
    EXPECT_FALSE(e.fault);
    EXPECT_EQ(e.received.load(), kMessages);
    EXPECT_EQ(ikcp_waitsnd(e.kcp), 0);
    EXPECT_EQ(ikcp_wait_rcv_bytes(e.kcp), 0u);
    // The engine is released before room is checked, so a full queue means every block it held
    // came back.
    ikcp_release(e.kcp);
    EXPECT_EQ(zubo_p2p_mbuf_queue_room(e.sndq), kWnd * 1600);
    EXPECT_EQ(zubo_p2p_mbuf_queue_room(e.rcvq), kWnd * 1600);
    zubo_p2p_mbuf_queue_destroy(e.sndq);
    zubo_p2p_mbuf_queue_destroy(e.rcvq);
  }
  zubo_p2p_block_allocator_destroy(alloc);  // stops the process if a block is still out
}

// Names come from loss_pct alone, which differs per row, giving loss_0, loss_5 and loss_20.
INSTANTIATE_TEST_SUITE_P(Rows, KcpSoak,
                         ::testing::Values(SoakRow{0, 0, 0, 1}, SoakRow{5, 2, 10, 2}, SoakRow{20, 5, 20, 3}),
                         [](const auto& info) { return "loss_" + std::to_string(info.param.loss_pct); });

}  // namespace
