// Time from the browser's offer to its first decoded video frame: headless Chromium
// (tools/webviewer) watching the device (tools/p2pcall over mosquitto, coturn as its
// STUN server) in network namespaces. Reference: aiortc answering the same page in
// the same run with the same H.264 file; target at most 1.5x.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/p2p_webviewer/viewer_lab.h"

namespace {

constexpr int kRuns = 3;

// The page's offer-to-first-frame time of one session, -1 when none was decoded (the
// viewer's error then goes to *error).
double one_view(viewer_lab::Lab& lab, const std::vector<std::string>& extra, std::string* error) {
  std::vector<std::string> args = {"--seconds", "0", "--timeout", "60"};
  args.insert(args.end(), extra.begin(), extra.end());
  cJSON* r = lab.run_viewer(args, 120000);
  const double ms = viewer_lab::number_at(r, {"stats", "offerToFirstFrameMs"});
  if (ms <= 0) *error = r == nullptr ? lab.viewer_log() : viewer_lab::text_at(r, {"error"});
  cJSON_Delete(r);
  return ms > 0 ? ms : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_OfferToFirstFrame(benchmark::State& state) {
  viewer_lab::Lab lab;
  viewer_lab::Media media;
  if (!lab.ready() || !lab.make_media(&media)) {
    state.SkipWithError("namespaces, mosquitto, coturn or ffmpeg not available");
    return;
  }
  std::vector<double> device, reference;
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      lab.start_device({"--video", media.video, "--audio", media.audio});
      if (lab.device_line("ready", 30000) != "ready") {
        state.SkipWithError("device did not start");
        return;
      }
      std::string error;
      const double ours = one_view(lab, {}, &error);
      const double theirs = ours < 0 ? -1 : one_view(lab, {"--answerer", "aiortc", "--video", media.video}, &error);
      if (ours < 0 || theirs < 0) {
        const std::string why = std::string(ours < 0 ? "device" : "aiortc") + ": no frame decoded " + error;
        state.SkipWithError(why.c_str());
        return;
      }
      device.push_back(ours);
      reference.push_back(theirs);
    }
  }
  const double ours = median(device);
  const double theirs = median(reference);
  state.counters["device_ms"] = ours;
  state.counters["aiortc_ms"] = theirs;
  state.counters["ratio"] = ours / theirs;
  state.counters["target_ratio_max"] = 1.5;
}

BENCHMARK(BM_OfferToFirstFrame)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
