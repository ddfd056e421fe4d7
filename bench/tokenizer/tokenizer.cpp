// Tokenizing one long word: the stand-in CLIP-style tokenizer on a single word of
// 120 KB (as long as a command-line argument gets) made of words from its vocabulary
// run together, against the plain quadratic merge rule (tests/tokenizer/bpe_reference.h)
// on a 4 KB word, and both on the same 4 KB word. The encoder runs the whole pipeline
// (normalizer, pre-tokenizer, BPE), the reference only the BPE merges.
//
// Repetitions run interleaved; the summary prints, per pair, the ratio of the i-th
// repetitions' times: median (min-max).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/telemetry.h"
#include "tokenizer/bpe_reference.h"
#include "tokenizer/tokenizer.h"

namespace {

const std::string kTokenizerPath = TVX_BINARY_DIR "/stand_in_models/models/tokenizer.json";

struct Setup {
  tvx::Tokenizer tokenizer;
  tvx::test::ReferenceBpe reference;
  std::vector<std::string> words;  // whole words of the vocabulary, letters only
};

const Setup& setup() {
  static const Setup s = [] {
    std::ifstream in(kTokenizerPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto tokenizer = tvx::Tokenizer::from_json(text.str());
    if (!tokenizer) {
      std::fprintf(stderr, "cannot load %s: %s\n", kTokenizerPath.c_str(), tokenizer.error().c_str());
      std::exit(1);
    }
    const auto json = nlohmann::json::parse(text.str());
    std::vector<std::string> words;
    for (const auto& [token, id] : tokenizer->vocabulary(false)) {
      if (!token.ends_with("</w>") || token.size() < 6) continue;
      const std::string word = token.substr(0, token.size() - 4);
      if (std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; })) words.push_back(word);
    }
    return Setup{std::move(*tokenizer), tvx::test::ReferenceBpe(json.at("model")), std::move(words)};
  }();
  return s;
}

// Vocabulary words in a fixed pseudo-random order, run together to `bytes`.
std::string long_word(std::size_t bytes) {
  const auto& words = setup().words;
  std::string out;
  std::uint64_t x = 88172645463325252ULL;
  while (out.size() < bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out += words[x % words.size()];
  }
  out.resize(bytes);
  return out;
}

constexpr std::size_t kLong = 120 * 1024;
constexpr std::size_t kShort = 4 * 1024;

void BM_Encode(benchmark::State& state) {
  const std::string word = long_word(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto ids = setup().tokenizer.encode(word, true);
    benchmark::DoNotOptimize(ids);
  }
}

void BM_Reference(benchmark::State& state) {
  const std::string word = long_word(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto ids = setup().reference.ids(word);
    benchmark::DoNotOptimize(ids);
  }
}

BENCHMARK(BM_Encode)->Arg(kLong)->Arg(kShort)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(9);
BENCHMARK(BM_Reference)->Arg(kShort)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(9);

// Keeps every repetition's time per benchmark name for the ratio summary.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : benchmark::ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) times_[run.benchmark_name()].push_back(run.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratio(const std::string& a, const std::string& b) const {
    const auto ia = times_.find(a);
    const auto ib = times_.find(b);
    if (ia == times_.end() || ib == times_.end()) return;
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(ia->second.size(), ib->second.size()); ++i) {
      ratios.push_back(ia->second[i] / ib->second[i]);
    }
    if (ratios.empty()) return;
    std::sort(ratios.begin(), ratios.end());
    std::printf("%s / %s: %.4f (%.4f-%.4f) over %zu repetitions\n", a.c_str(), b.c_str(), ratios[ratios.size() / 2],
                ratios.front(), ratios.back(), ratios.size());
  }

 private:
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  tvx::opt_out_of_runtime_telemetry();
  // Interleaved repetitions by default: the machine is shared and noisy.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (setup().tokenizer.encode(long_word(kShort), false)->ids != setup().reference.ids(long_word(kShort))) {
    std::fprintf(stderr, "the encoder and the reference disagree on the 4 KB word\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string short_arg = "/" + std::to_string(kShort) + "/repeats:9/real_time";
  const std::string long_arg = "/" + std::to_string(kLong) + "/repeats:9/real_time";
  reporter.print_ratio("BM_Encode" + short_arg, "BM_Reference" + short_arg);
  reporter.print_ratio("BM_Encode" + long_arg, "BM_Reference" + short_arg);
  benchmark::Shutdown();
  return 0;
}
