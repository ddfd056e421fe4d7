/*
 * Tests how the engine cache names and finds built engines. Each graph kind has a file-name
 * prefix, and cached_engines reports which graphs have an engine file in a folder.
 * has_cached_engines says whether both the vision encoder's and the decoder's engines are there.
 */
#include "runtime/engine_cache.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "runtime/sam3_graphs.h"

namespace tvx {
namespace {

using test::TempDir;

// Makes a one-byte file, which is enough for it to exist.
void touch(const std::filesystem::path& path) { std::ofstream(path) << "x"; }

TEST(EngineCache, PrefixOfEachGraph) {
  EXPECT_EQ(engine_cache_prefix(GraphKind::Vision), "sam3_vision");
  EXPECT_EQ(engine_cache_prefix(GraphKind::Text), "sam3_text");
  EXPECT_EQ(engine_cache_prefix(GraphKind::Decoder), "sam3_decoder");
}

// Which graphs have an engine, and whether a run has its engines: the vision
// encoder's and the decoder's.
TEST(EngineCache, CachedEnginesNeedTheGraphsPrefixAndTheEngineSuffix) {
  using Found = std::array<bool, 3>;  // vision, text, decoder
  const struct {
    std::vector<std::string> files;
    Found found;
    bool run_ready;
  } cases[] = {
      {{}, {false, false, false}, false},
      {{"sam3_vision_a.engine", "sam3_decoder_b.engine"}, {true, false, true}, true},
      {{"sam3_vision_a.engine", "sam3_vision_b.engine"}, {true, false, false}, false},
      {{"sam3_vision_a.engine", "sam3_decoder_x.ENGINE"}, {true, false, false}, false},
      {{"sam3_vision_a.engine", "sam3_decoder_x.engine.tmp"}, {true, false, false}, false},
      {{"sam3_vision_a.engine", "sam3_text.engine", "timing.cache"}, {true, true, false}, false},
      {{"x.engine", "sam3_vision.engine", "sam3_decoder.engine"}, {true, false, true}, true},
      {{"vision_sam3_decoder.engine", "sam3_text\x01\xff.engine"}, {false, true, false}, false},
  };
  // A match needs the prefix at the start of the name and the exact lower-case .engine suffix,
  // while nothing is required between them. So .ENGINE, .engine.tmp and a prefix in mid-name do
  // not count, and the text engine never makes a run ready.
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.files) touch(dir / f);
    EXPECT_EQ(cached_engines(dir.path()), c.found) << ::testing::PrintToString(c.files);
    EXPECT_EQ(has_cached_engines(dir.path()), c.run_ready) << ::testing::PrintToString(c.files);
  }
  // A missing path and a regular file both give no engines rather than an error.
  TempDir dir;
  EXPECT_EQ(cached_engines(dir / "missing"), Found{});
  EXPECT_FALSE(has_cached_engines(dir / "missing"));
  touch(dir / "file");
  EXPECT_EQ(cached_engines(dir / "file"), Found{});
  EXPECT_FALSE(has_cached_engines(dir / "file"));
}

}  // namespace
}  // namespace tvx
