// A Progress that records every call as one line of text, for exact comparisons.
#pragma once

#include <string>
#include <vector>

#include "pipeline/progress.h"

namespace tvx::testing {

// Each override appends one text line to calls, led by the call's kind, so a test can compare a
// whole sequence of calls with one equality.
class RecordingProgress : public Progress {
 public:
  std::vector<std::string> calls;

  void begin_stage(std::uint8_t step, std::uint8_t steps, std::string_view label) override {
    calls.push_back("begin " + std::to_string(step) + "/" + std::to_string(steps) + " " + std::string(label));
  }
  void progress(std::uint64_t done, std::uint64_t total) override {
    calls.push_back("progress " + std::to_string(done) + "/" + std::to_string(total));
  }
  void status(std::string_view text) override { calls.push_back("status " + std::string(text)); }
  // The stage's elapsed seconds are left out, so the recorded lines stay the same from run to run.
  void end_stage(std::uint8_t step, std::uint8_t steps, std::string_view label, double) override {
    calls.push_back("end " + std::to_string(step) + "/" + std::to_string(steps) + " " + std::string(label));
  }
  void say(std::uint8_t level, std::string_view text) override {
    // The level is joined to "say" with no space, giving entries such as "say1 text" that tests
    // select by prefix.
    calls.push_back("say" + std::to_string(level) + " " + std::string(text));
  }
  void warn(std::string_view text) override { calls.push_back("warn " + std::string(text)); }

  // Only the calls that start with `prefix`.
  std::vector<std::string> with_prefix(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  }
  // Returns an empty string when nothing was recorded.
  std::string last() const { return calls.empty() ? std::string() : calls.back(); }
};

}  // namespace tvx::testing
