// Helpers shared by the command-line tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "cli/streams.h"

namespace tvx::testing {

// The program path first, as the platform delivers it.
inline std::vector<std::string> argv_of(std::initializer_list<std::string> words) {
  std::vector<std::string> out{"/opt/tovarenix/tovarenix"};
  out.insert(out.end(), words);
  return out;
}

inline std::vector<std::string> contract_args() {
  return {"--video", "frames", "-p", "shot_%05d.png", "--outputdir", "out", "--startFrame", "1001",
          "--endFrame", "1010"};
}

inline std::vector<std::string> argv_with_contract(std::initializer_list<std::string> extra) {
  std::vector<std::string> out = argv_of({});
  for (const auto& w : contract_args()) out.push_back(w);
  out.insert(out.end(), extra);
  return out;
}

// Records every write and flush, in order.
class RecordingStream final : public OutStream {
 public:
  void write(std::string_view text) override {
    text_ += text;
    events_.push_back(std::string(text));
  }
  void flush() override {
    ++flushes_;
    events_.push_back("<flush>");
  }
  const std::string& text() const { return text_; }
  int flushes() const { return flushes_; }
  const std::vector<std::string>& events() const { return events_; }
  void clear() {
    text_.clear();
    events_.clear();
    flushes_ = 0;
  }

 private:
  std::string text_;
  std::vector<std::string> events_;
  int flushes_ = 0;
};

// Compares with tests/cli/golden/<name>; TVX_UPDATE_GOLDEN=1 rewrites the file instead.
inline void expect_golden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(TVX_SOURCE_DIR) + "/tests/cli/golden/" + name;
  if (const char* update = std::getenv("TVX_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing golden file " << path;
  std::stringstream buf;
  buf << in.rdbuf();
  EXPECT_EQ(actual, buf.str()) << "golden " << name;
}

}  // namespace tvx::testing
