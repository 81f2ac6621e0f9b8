// H.264 packetizing and RTP stamping of a 1 and a 4 Mbit/s stream against copying the
// same frames into the same pool packets (the floor); target: within 2x of the floor.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "bench/h264_second.h"
#include "p2p/src/rtp/zubo_frame.h"
#include "p2p/src/rtp/zubo_h264_packetizer.h"
#include "p2p/src/rtp/zubo_rtp.h"
#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_rtc.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Frames are 1/25 s apart, so each one's pts advances 40000 us (see the call's 40000ull * i).
constexpr int kFps = 25;

// One pool of 512 packet units and one RTP session serve both the measured loop and the floor, so
// both draw packets from the same allocator.
struct Fixture {
  zubo_p2p_memory_pool_t* pool = zubo_p2p_memory_pool_create(512, zubo_p2p_rtc_packet_unit(1500));
  zubo_p2p_rtp_session_t rtp{};
  Fixture() {
    zubo_p2p_log_set_level(ZUBO_P2P_LOG_INFO);  // as the library's init sets it
    zubo_p2p_rtp_session_init(&rtp, 96, 0);
  }
  ~Fixture() { zubo_p2p_memory_pool_destroy(pool); }
};

// Packetize, stamp every packet as the stream state does, return the packets.
void packetize_and_stamp(Fixture& fx, const Bytes& au, uint64_t pts_us) {
  rtc_frame_t frame{};
  frame.data = const_cast<uint8_t*>(au.data());
  frame.length = static_cast<int>(au.size());
  frame.pts = pts_us;
  frame.type = 1;
  zubo_p2p_rtc_packetized_frame_t* f = zubo_p2p_rtc_packetize_frame(fx.pool, &frame);
  // The RTP timestamp runs at 90 ticks per ms: a frame at pts 40000 us, that is 40 ms, gets 3600.
  zubo_p2p_rtp_set_ts(&fx.rtp, static_cast<uint32_t>(f->pts_ms * 90));
  // The loop starts at the frame's cursor and each advance yields the next packet, ending on null.
  for (zubo_p2p_rtc_packet_t* p = f->cursor; p != nullptr; p = zubo_p2p_rtc_packetized_frame_advance(f)) {
    const uint8_t* h = nullptr;
    int hlen = 0;
    zubo_p2p_rtp_encode_rtp(&fx.rtp, -1, p->marker, p->payload_len, 0, &h, &hlen);
    std::memcpy(p->rtp_header, h, static_cast<size_t>(hlen));
    p->seq = fx.rtp.ext_seq;
  }
  // Reading the last header keeps the stamping work from being optimized away.
  benchmark::DoNotOptimize(f->packets.tail->rtp_header[3]);
  zubo_p2p_rtc_packetized_frame_destroy(nullptr, f);
}

// The floor: the frame's bytes copied in 1190-byte pieces into packets of the same pool.
void copy_into_packets(Fixture& fx, const Bytes& au) {
  zubo_p2p_rtc_packet_list_t list{};
  // A 3000-byte frame gives pieces of 1190, 1190 and 620 bytes, three packets.
  for (size_t off = 0; off < au.size(); off += ZUBO_P2P_H264_MAX_FRAGMENT) {
    zubo_p2p_rtc_packet_t* p = zubo_p2p_rtc_packet_alloc(fx.pool);
    const size_t n = std::min<size_t>(ZUBO_P2P_H264_MAX_FRAGMENT, au.size() - off);
    std::memcpy(zubo_p2p_rtc_packet_payload(p), au.data() + off, n);
    p->payload_len = static_cast<int>(n);
    zubo_p2p_rtc_packet_list_append(&list, p);
  }
  benchmark::DoNotOptimize(list.tail->payload_len);
  zubo_p2p_rtc_packet_list_release(&list);
}

void BM_PacketizeStamp(benchmark::State& state) {
  const auto aus = zubo_bench::h264_second(static_cast<int>(state.range(0)), kFps);
  Fixture fx;
  size_t i = 0;
  // Timed by hand so the mean ns per frame can be set beside the floor's in one ratio.
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Cycles through the second of frames while pts keeps rising across cycles.
    packetize_and_stamp(fx, aus[i % aus.size()], 40000ull * i);
    ++i;
  }
  const std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - t0;
  const double ns = d.count() / static_cast<double>(state.iterations());

  // At least 2000 rounds, so the floor is timed over enough frames even when the framework runs
  // few iterations.
  const size_t rounds = std::max<size_t>(state.iterations(), 2000);
  const auto r0 = std::chrono::steady_clock::now();
  for (size_t k = 0; k < rounds; ++k) copy_into_packets(fx, aus[k % aus.size()]);
  const std::chrono::duration<double, std::nano> rd = std::chrono::steady_clock::now() - r0;
  const double ref = rd.count() / static_cast<double>(rounds);

  size_t bytes = 0;
  for (const Bytes& au : aus) bytes += au.size();
  // Iterations times the mean frame size, since one frame is handled per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes / aus.size()));
  state.counters["frame_ns"] = ns;
  state.counters["copy_floor_ns"] = ref;
  state.counters["ratio"] = ns / ref;
  state.SetLabel("target ratio <= 2");
}

// Stream rates in kbit/s, giving the 1 and 4 Mbit/s cases.
BENCHMARK(BM_PacketizeStamp)->Arg(1000)->Arg(4000);

}  // namespace
