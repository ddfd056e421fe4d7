// Ours against a peer in the same iterations: each iteration times ours and then the
// peer, so both see the same machine load. A repetition reports ours_ms, peer_ms and
// their ratio; paired_runs() makes the repetitions report median, min and max.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace tvx::bench {

class PairedTimes {
 public:
  explicit PairedTimes(benchmark::State& state) : state_(state) {}

  // Times one call of each; ours is the iteration's manual time.
  template <class Ours, class Peer>
  void time(Ours&& ours, Peer&& peer) {
    const double o = seconds_of(ours);
    peer_s_ += seconds_of(peer);
    ours_s_ += o;
    state_.SetIterationTime(o);
  }

  ~PairedTimes() {
    const auto n = static_cast<double>(state_.iterations());
    if (n == 0 || peer_s_ == 0) return;
    state_.counters["ours_ms"] = ours_s_ / n * 1e3;
    state_.counters["peer_ms"] = peer_s_ / n * 1e3;
    state_.counters["ratio"] = ours_s_ / peer_s_;
  }
  PairedTimes(const PairedTimes&) = delete;
  PairedTimes& operator=(const PairedTimes&) = delete;

 private:
  template <class F>
  static double seconds_of(F& f) {
    const auto t = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }

  benchmark::State& state_;
  double ours_s_ = 0;
  double peer_s_ = 0;
};

// Adds min and max to the mean, median and spread of repeated runs.
inline benchmark::internal::Benchmark* with_range(benchmark::internal::Benchmark* b) {
  return b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
      ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

inline benchmark::internal::Benchmark* paired_runs(benchmark::internal::Benchmark* b, int repetitions = 7) {
  return with_range(b->UseManualTime()->Repetitions(repetitions)->ReportAggregatesOnly(true));
}

}  // namespace tvx::bench
