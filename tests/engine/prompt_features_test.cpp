/*
 * Tests the binary prompt-features file: its hashed file name, the order of folders searched, the
 * writer's exact bytes and read-back, and the shared bounds that the reader and writer both
 * enforce. The helpers build fresh folders under the build tree and hand-assemble good or damaged
 * files with the same layout the writer produces: magic, version, length-prefixed phrase and
 * model, rows, cols, then data. The lookup tests place files in a models folder and a cache
 * folder, searched in that order. They check that damaged files, mismatched phrases, other
 * encoders, undecodable shapes and non-regular files are passed over in favour of the next
 * candidate.
 */
#include "engine/prompt_features.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>

#include "common/bounded_call.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;
using Kind = PromptFileError::Kind;

// Each test gets its own folder under the build tree, emptied first, so files left by an earlier
// run cannot change its result.
fs::path fresh_dir(const std::string& name) {
  const fs::path dir = fs::path(TVX_BINARY_DIR) / "prompt_features_test" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Reads the whole file in binary mode; a missing file yields an empty string.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so the bytes are flushed and the file closed before the statement
// ends.
void put_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Encodes least significant byte first: u32(1) gives "\1\0\0\0" and u32(4097) gives "\1\x10\0\0",
// matching the byte order in the golden file below.
std::string u32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// A file's bytes from its parts, for hand-made good and damaged files.
std::string prompt_bytes(const std::string& phrase, const std::string& model, std::uint32_t rows, std::uint32_t cols,
                         std::size_t data_bytes, std::uint32_t version = 1) {
  // The data section is filler bytes of value 1, counted in bytes rather than values, so a case
  // can end it at any byte to cut the file inside the features or the mask.
  return "VQPROMPT" + u32(version) + u32(static_cast<std::uint32_t>(phrase.size())) + phrase +
         u32(static_cast<std::uint32_t>(model.size())) + model + u32(rows) + u32(cols) + std::string(data_bytes, '\1');
}

// Two values with two mask flags, which the round trip reads back as 2 rows of 1 column.
PromptFeatures sample(const std::string& phrase, const std::string& model = "text-encoder.onnx:1234") {
  return {phrase, model, {1.0f, -2.5f}, {true, false}};
}

// Sorted so the comparison does not depend on the directory's iteration order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The names differ by case alone, so the name is taken from the phrase's exact bytes and not from
// a folded form.
TEST(PromptFeatures, FileNames) {
  EXPECT_EQ(prompt_file_name(""), "p_cbf29ce484222325.bin");
  EXPECT_EQ(prompt_file_name("person"), "p_5bd49c0b7a0b61e0.bin");
  EXPECT_EQ(prompt_file_name("Person"), "p_40d76f1f51639ec0.bin");
}

// The models folder comes first, so a file shipped with the models is preferred over one in the
// cache.
TEST(PromptFeatures, PromptDirsModelsFirst) {
  EngineOptions o;
  o.models_dir = "/m";
  o.engine_cache_dir = "/c";
  EXPECT_EQ(prompt_dirs(o), (std::vector<fs::path>{"/m/prompts", "/c/prompts"}));
}

TEST(PromptFeatures, GoldenBytesAndRoundTrip) {
  const fs::path dir = fresh_dir("golden") / "new" / "prompts";  // missing parents are made
  auto written = write_prompt_file(dir, sample("ab", "m:1"));
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, dir / prompt_file_name("ab"));
  // The layout is magic, version 1, phrase length 2 and "ab", model length 3 and "m:1", rows 2,
  // cols 1, then two 4-byte values, then one mask byte per row.
  const std::string expect = std::string("VQPROMPT") + std::string("\1\0\0\0", 4) + std::string("\2\0\0\0", 4) + "ab" +
                             std::string("\3\0\0\0", 4) + "m:1" + std::string("\2\0\0\0", 4) +
                             std::string("\1\0\0\0", 4) + std::string("\0\0\x80\x3f", 4) +
                             std::string("\0\0\x20\xc0", 4) + std::string("\1\0", 2);
  EXPECT_EQ(file_bytes(*written), expect);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{prompt_file_name("ab")});  // no temporary left

  // Rows come from the mask's length and cols from values per row: 2 flags and 2 values give 2
  // rows of 1.
  auto read = read_prompt_file(*written);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->phrase, "ab");
  EXPECT_EQ(read->text_model, "m:1");
  EXPECT_EQ(read->features, (std::vector<float>{1.0f, -2.5f}));
  EXPECT_EQ(read->mask, (std::vector<bool>{true, false}));
  EXPECT_EQ(read->rows(), 2u);
  EXPECT_EQ(read->cols(), 1u);

  // Rewriting replaces the file in place.
  auto again = write_prompt_file(dir, sample("ab", ""));
  // Writing an empty model identity over an existing file succeeds and is read back empty.
  ASSERT_TRUE(again);
  EXPECT_EQ(read_prompt_file(*again)->text_model, "");
}

// Each case is written to the same file name and read. Only some cases fix the message, since the
// end-of-file cases are checked by kind alone.
TEST(PromptFeatures, ReaderRejections) {
  const fs::path dir = fresh_dir("reader");
  const std::string long_text(4096, 'x');
  const struct {
    const char* name;
    std::string bytes;
    Kind kind;
    const char* message;
  } cases[] = {
      {"magic", "VQPROMPX" + u32(1), Kind::InvalidData, "not a Tovarenix prompt file"},
      {"version", prompt_bytes("a", "", 1, 1, 5, 2), Kind::InvalidData,
       "a prompt file from a different version of Tovarenix"},
      {"phrase 4097", "VQPROMPT" + u32(1) + u32(4097), Kind::InvalidData,
       "prompt file declares an implausible string length"},
      {"model 4097", "VQPROMPT" + u32(1) + u32(1) + "a" + u32(4097), Kind::InvalidData,
       "prompt file declares an implausible string length"},
      {"not utf-8", prompt_bytes("a\xff", "", 1, 1, 5), Kind::InvalidData, "prompt file holds text that is not UTF-8"},
      {"rows 0", prompt_bytes("a", "", 0, 1, 5), Kind::InvalidData, "prompt file declares an implausible shape"},
      {"cols 0", prompt_bytes("a", "", 1, 0, 5), Kind::InvalidData, "prompt file declares an implausible shape"},
      {"rows 4097", prompt_bytes("a", "", 4097, 1, 5), Kind::InvalidData, "prompt file declares an implausible shape"},
      {"cols 65537", prompt_bytes("a", "", 1, 65537, 5), Kind::InvalidData,
       "prompt file declares an implausible shape"},
      // The largest shape passes the bounds; the 100-odd bytes left cannot hold it, which
      // is found before 1 GiB is allocated.
      {"largest shape, short file", prompt_bytes("a", "", 4096, 65536, 80), Kind::UnexpectedEof, nullptr},
      {"cut in features", prompt_bytes("a", "", 2, 2, 9), Kind::UnexpectedEof, nullptr},
      {"cut in mask", prompt_bytes("a", "", 2, 2, 17), Kind::UnexpectedEof, nullptr},
      {"cut in header", std::string("VQPROMPT\1\0", 10), Kind::UnexpectedEof, nullptr},
      {"cut in string", "VQPROMPT" + u32(1) + u32(10) + "abc", Kind::UnexpectedEof, nullptr},
      {"empty", std::string(), Kind::UnexpectedEof, nullptr},
  };
  // Each case overwrites f.bin, so no earlier case's bytes can leak into the next.
  for (const auto& c : cases) {
    const fs::path file = dir / "f.bin";
    put_file(file, c.bytes);
    auto read = read_prompt_file(file);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().kind, c.kind) << c.name;
    if (c.message) {
      EXPECT_EQ(read.error().message, c.message) << c.name;
    }
  }
  // A missing path is its own kind, distinct from a damaged file.
  EXPECT_EQ(read_prompt_file(dir / "missing.bin").error().kind, Kind::NotFound);

  // Accepted: strings of exactly 4096 bytes, a nonzero mask byte other than 1, and
  // bytes after the mask.
  const fs::path file = dir / "ok.bin";
  // The 1x1 shape takes 4 value bytes, then "\7" is its one mask byte, and the text after it is
  // ignored.
  put_file(file, prompt_bytes(long_text, long_text, 1, 1, 4) + "\7" + "trailing");
  auto read = read_prompt_file(file);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->phrase, long_text);
  EXPECT_EQ(read->mask, std::vector<bool>{true});
}

// Every case breaks a rule the reader enforces: rows 1 to 4096, cols 1 to 65536, values equal to
// rows times cols, strings at most 4096 bytes and valid UTF-8. Each must fail as InvalidInput.
TEST(PromptFeatures, WriterRefusesWhatTheReaderWould) {
  const fs::path dir = fresh_dir("writer") / "prompts";
  const struct {
    const char* name;
    PromptFeatures features;
  } cases[] = {
      {"no rows", {"a", "", {}, {}}},
      {"not rows x cols", {"a", "", {1, 2, 3}, {true, false}}},
      {"fewer values than rows", {"a", "", {1}, {true, false}}},
      {"rows 4097", {"a", "", std::vector<float>(4097), std::vector<bool>(4097)}},
      {"cols 65537", {"a", "", std::vector<float>(65537), std::vector<bool>(1)}},
      {"phrase 4097", {std::string(4097, 'p'), "", {1}, {true}}},
      {"model 4097", {"a", std::string(4097, 'm'), {1}, {true}}},
      {"phrase not utf-8", {"a\xc3", "", {1}, {true}}},
  };
  // Refusal comes before any file or folder is touched, which the exists check after the loop
  // confirms.
  for (const auto& c : cases) {
    auto written = write_prompt_file(dir, c.features);
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().kind, Kind::InvalidInput) << c.name;
  }
  // The last write uses 65536 values with one flag, that is 1 row of exactly 65536 columns, and a
  // 4096-byte phrase.
  EXPECT_FALSE(fs::exists(dir));  // nothing was created
  // The bounds themselves are writable.
  EXPECT_TRUE(write_prompt_file(dir, {std::string(4096, 'p'), "", std::vector<float>(65536), {false}}));
}

// A non-empty directory at the target name makes the final rename fail. The test then checks the
// error kind and that no temporary file remains.
TEST(PromptFeatures, FailedRenameRemovesTheTemporary) {
  const fs::path dir = fresh_dir("failed");
  fs::create_directories(dir / prompt_file_name("cat") / "blocker");
  auto written = write_prompt_file(dir, sample("cat"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, Kind::Os);
  // Only the blocking directory remains, so the temporary written before the rename was removed
  // after the failure.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{prompt_file_name("cat")});  // the blocker alone
}

// What the decoder can take: 32 rows of 256 values, every value `v`.
PromptFeatures decodable_features(const std::string& phrase, const std::string& model, float v) {
  // Every row is flagged true, so the mask marks all 32 rows.
  return {phrase, model, std::vector<float>(kDecodableRows * kDecodableCols, v),
          std::vector<bool>(kDecodableRows, true)};
}

// Both files hold "cat" but name different encoders. A lookup with no encoder takes the first
// folder's file, and a named encoder picks the file whose identity matches exactly.
TEST(PromptFeatures, LookupOrderAndIdentity) {
  const fs::path root = fresh_dir("lookup");
  const fs::path models = root / "models" / "prompts";
  const fs::path cache = root / "cache" / "prompts";
  const std::vector<fs::path> dirs{models, cache};
  // Returns the first feature value of whatever the lookup found, so each expectation shows which
  // file won.
  auto first_value = [&](std::string_view phrase, std::optional<std::string_view> model = std::nullopt) {
    auto found = load_prompt_features(dirs, phrase, model);
    return found ? std::optional<float>(found->features.at(0)) : std::nullopt;
  };

  EXPECT_FALSE(first_value("cat"));  // neither folder exists

  ASSERT_TRUE(write_prompt_file(models, decodable_features("cat", "enc:1", 1)));
  ASSERT_TRUE(write_prompt_file(cache, decodable_features("cat", "enc:2", 2)));
  EXPECT_EQ(first_value("cat"), 1.0f);
  EXPECT_EQ(first_value("cat", "enc:1"), 1.0f);
  EXPECT_EQ(first_value("cat", "enc:2"), 2.0f);
  // No file names enc:3, and neither has an empty identity, so nothing matches.
  EXPECT_FALSE(first_value("cat", "enc:3"));
  EXPECT_FALSE(first_value("Cat"));  // the name is of the exact bytes

  // An empty identity in a file matches any encoder.
  ASSERT_TRUE(write_prompt_file(cache, decodable_features("dog", "", 3)));
  EXPECT_EQ(first_value("dog", "enc:9"), 3.0f);

  // A damaged file, or one holding another phrase under the name, is passed over.
  put_file(models / prompt_file_name("dog"), "VQPROMPT");
  // The models folder's "dog" file is only 8 magic bytes, so reading it fails and the cache's copy
  // with value 3 is used.
  EXPECT_EQ(first_value("dog"), 3.0f);
  auto other = write_prompt_file(root, decodable_features("bird", "", 4));
  ASSERT_TRUE(other);
  // The copy sits under the name for "fish" but holds the phrase "bird". The lookup reads the
  // phrase back and refuses the mismatch.
  fs::copy_file(*other, models / prompt_file_name("fish"));
  EXPECT_FALSE(first_value("fish"));
}

// A well-formed file whose features the decoder cannot take would break every run of
// its phrase at the first frame: it is passed over like a damaged one, and named.
TEST(PromptFeatures, UndecodableFilesArePassedOverAndNamed) {
  // The three shapes miss the decoder's 32 rows of 256 in different ways. 1x1 is wrong everywhere,
  // 32 rows of 128 has the right rows but too few values, and 64 rows of 128 has the right 8192
  // values but the wrong rows.
  const fs::path root = fresh_dir("undecodable");
  const fs::path models = root / "models" / "prompts";
  const fs::path cache = root / "cache" / "prompts";
  const std::vector<fs::path> dirs{models, cache};
  const struct {
    const char* name;
    PromptFeatures features;
  } shapes[] = {
      {"1x1", {"cat", "enc:1", {1.0f}, {true}}},
      {"32 rows of 128", {"cat", "enc:1", std::vector<float>(32 * 128), std::vector<bool>(32)}},
      {"64 rows of 128", {"cat", "enc:1", std::vector<float>(64 * 128), std::vector<bool>(64)}},
  };
  for (const auto& c : shapes) {
    SCOPED_TRACE(c.name);
    // Both folders are cleared each time, so only this shape's file and the cache file written
    // below are present.
    fs::remove_all(root);
    EXPECT_FALSE(decodable(c.features));
    ASSERT_TRUE(write_prompt_file(models, c.features));
    auto lookup = find_prompt_features(dirs, "cat", "enc:1");
    EXPECT_FALSE(lookup.found);
    EXPECT_EQ(lookup.undecodable, models / prompt_file_name("cat"));
    // The lookup keeps the skipped file's path and the same text that undecodable_text gives, so a
    // caller can name the file to the user.
    EXPECT_EQ(lookup.undecodable_detail, undecodable_text(c.features));
    EXPECT_FALSE(load_prompt_features(dirs, "cat"));

    // A good file in the next folder is found past it.
    ASSERT_TRUE(write_prompt_file(cache, decodable_features("cat", "", 5)));
    lookup = find_prompt_features(dirs, "cat", "enc:1");
    ASSERT_TRUE(lookup.found);
    EXPECT_EQ(lookup.found->features.at(0), 5.0f);
  }
  // The message states both counts against the decoder's 8192 values and 32 flags.
  EXPECT_EQ(undecodable_text({"x", "", {1.0f}, {true}}),
            "1 values with 1 mask flags, but the decoder takes 8192 values with 32 flags");
  EXPECT_TRUE(decodable(decodable_features("x", "", 0)));
  // Another encoder's file is no candidate at all, whatever its size.
  fs::remove_all(root);
  ASSERT_TRUE(write_prompt_file(models, {"cat", "enc:2", {1.0f}, {true}}));
  // An enc:2 file is filtered out by identity before its shape is judged, so no undecodable path
  // is reported.
  EXPECT_FALSE(find_prompt_features(dirs, "cat", "enc:1").undecodable);
}

// What is not a regular file at a prompt file's name is passed over like a missing
// file, without blocking: a FIFO (whose open would wait for a writer) or a device.
TEST(PromptFeatures, WhatIsNotARegularFileIsPassedOver) {
  // Each phrase has a good file in the cache and something that is not a regular file in the
  // models folder. The lookup must skip the latter and reach the cache.
  const fs::path root = fresh_dir("not_regular");
  const fs::path models = root / "models" / "prompts";
  const fs::path cache = root / "cache" / "prompts";
  fs::create_directories(models);
  ASSERT_TRUE(write_prompt_file(cache, decodable_features("eel", "", 5)));
  ASSERT_TRUE(write_prompt_file(cache, decodable_features("cod", "", 6)));
  const fs::path fifo = models / prompt_file_name("eel");
  // Opening a FIFO for reading blocks until a writer appears, so a reader that opened it without
  // checking would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The symlink leads to a character device; reading /dev/zero never reaches end of file.
  fs::create_symlink("/dev/zero", models / prompt_file_name("cod"));

  const struct {
    const char* phrase;
    float want;
  } cases[] = {{"eel", 5}, {"cod", 6}};
  for (const auto& c : cases) {
    const char* phrase = c.phrase;
    SCOPED_TRACE(phrase);
    const fs::path at_models = models / prompt_file_name(phrase);
    std::optional<Result<PromptFeatures, PromptFileError>> direct;
    std::optional<PromptFeatures> loaded;
    // Both reads run under a ten-second limit, so a read that blocks fails this assertion instead
    // of stalling the suite.
    ASSERT_TRUE(test::returns_within(
        std::chrono::seconds(10),
        [&] {
          direct = read_prompt_file(at_models);
          loaded = load_prompt_features({models, cache}, phrase);
        },
        [&] { test::release_fifo_reader(at_models); }));
    // Reading the path directly reports it as not a regular file rather than as damaged or
    // missing.
    ASSERT_FALSE(*direct);
    EXPECT_EQ(direct->error().message, "not a regular file");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->features, decodable_features(phrase, "", c.want).features);
  }
}

}  // namespace
}  // namespace tvx
