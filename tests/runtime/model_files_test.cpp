/*
 * Tests how model files are chosen and found. model_set_for picks a file set from precision and
 * backend, and fallback_model_name lists the resolution-tagged name before the plain one.
 * resolve_model_files takes only regular files from a folder and reports every missing name in a
 * fixed order. text_encoder_file and model_fingerprint cover the text encoder's precision order
 * and a name-and-size fingerprint.
 */
#include "runtime/model_files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/stand_in.h"
#include "platform/env.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;

// Writes count bytes, so a test can check the sizes summed by model_files_size.
void write_bytes(const fs::path& path, std::size_t count) { std::ofstream(path) << std::string(count, 'x'); }

// Precondition: result holds a ModelsMissing error.
std::vector<std::string> missing_of(const EngineResult<ModelFiles>& result) {
  return result.error().as<EngineError::ModelsMissing>().missing;
}

TEST(ModelSetFor, PrecisionByProvider) {
  struct Case {
    Precision precision;
    Backend provider;
    ModelSet want;
  };
  // Auto picks by backend: int8 with fp16 on TensorRT, fp16 on CUDA, and fp32 on CPU and CoreML.
  // An explicit precision overrides the backend, and Int8 maps to the int8-with-fp16 set
  // everywhere.
  const std::vector<Case> cases = {
      {Precision::Auto, Backend::TensorRt, kInt8Fp16Set}, {Precision::Auto, Backend::Cuda, kFp16Set},
      {Precision::Auto, Backend::Cpu, kFp32Set},          {Precision::Auto, Backend::CoreMl, kFp32Set},
      {Precision::Fp32, Backend::TensorRt, kFp32Set},     {Precision::Fp16, Backend::Cpu, kFp16Set},
      {Precision::Int8, Backend::Cpu, kInt8Fp16Set},      {Precision::Int8, Backend::Cuda, kInt8Fp16Set},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model_set_for(c.precision, c.provider), c.want) << name_of(c.precision) << " on " << name_of(c.provider);
  }
  EXPECT_NE(kFp16Set, kInt8Fp16Set);  // same text encoder and decoder, other vision file
}

TEST(FallbackModelName, Table) {
  using V = std::vector<std::string>;
  // The resolution tag goes before the precision suffix when there is one, otherwise before .onnx.
  // A name that does not end in .onnx gets only itself back.
  EXPECT_EQ(fallback_model_name("vision-encoder-int8.onnx"),
            (V{"vision-encoder-1008x1008-int8.onnx", "vision-encoder-int8.onnx"}));
  EXPECT_EQ(fallback_model_name("geo-encoder-mask-decoder-fp16.onnx"),
            (V{"geo-encoder-mask-decoder-1008x1008-fp16.onnx", "geo-encoder-mask-decoder-fp16.onnx"}));
  EXPECT_EQ(fallback_model_name("geo-encoder-mask-decoder.onnx"),
            (V{"geo-encoder-mask-decoder-1008x1008.onnx", "geo-encoder-mask-decoder.onnx"}));
  EXPECT_EQ(fallback_model_name("tokenizer.json"), (V{"tokenizer.json"}));
  // Exactly the suffix: an empty stem still gets the insert.
  EXPECT_EQ(fallback_model_name("-fp16.onnx"), (V{"-1008x1008-fp16.onnx", "-fp16.onnx"}));
  EXPECT_EQ(fallback_model_name(".onnx"), (V{"-1008x1008.onnx", ".onnx"}));
  // Without the dot the name lacks the .onnx suffix, so no tagged name is tried.
  EXPECT_EQ(fallback_model_name("onnx"), (V{"onnx"}));
}

TEST(ResolveModelFiles, EmptyFolderNamesEveryMissingFileInOrder) {
  test::TempDir temp("models_empty");
  auto without_text = resolve_model_files(temp.path(), kFp16Set, false);
  ASSERT_FALSE(without_text.has_value());
  EXPECT_EQ(without_text.error().as<EngineError::ModelsMissing>().dir, temp.path());
  // Files are listed as vision, decoder, then tokenizer, and each pair of alternatives is joined
  // with or, resolution name first.
  EXPECT_EQ(
      missing_of(without_text),
      (std::vector<std::string>{"vision-encoder-1008x1008-fp16.onnx or vision-encoder-fp16.onnx",
                                "geo-encoder-mask-decoder-1008x1008-fp16.onnx or geo-encoder-mask-decoder-fp16.onnx",
                                "tokenizer.json"}));
  auto with_text = resolve_model_files(temp.path(), kFp16Set, true);
  ASSERT_FALSE(with_text.has_value());
  // Asking for the text encoder appends it last, under its one name.
  ASSERT_EQ(missing_of(with_text).size(), 4u);
  EXPECT_EQ(missing_of(with_text)[3], "text-encoder-fp16.onnx");
  EXPECT_NE(with_text.error().message().find(" is missing 4 SAM 3 model file(s): vision-encoder-1008x1008-fp16.onnx"),
            std::string::npos);
}

TEST(ResolveModelFiles, PrefersResolutionNamesAndSkipsFolders) {
  test::TempDir temp("models_names");
  const auto& dir = temp.path();
  write_bytes(dir / "vision-encoder-1008x1008-int8.onnx", 3);
  write_bytes(dir / "vision-encoder-int8.onnx", 3);
  write_bytes(dir / "geo-encoder-mask-decoder-fp16.onnx", 5);
  // The preferred decoder name exists only as a directory, so resolution falls through to the
  // plain name.
  fs::create_directories(dir / "geo-encoder-mask-decoder-1008x1008-fp16.onnx");  // a folder: no file
  write_bytes(dir / "tokenizer.json", 1);
  write_bytes(dir / "text-encoder.onnx", 7);  // fp32 encoder is not the int8 set's

  auto files = resolve_model_files(dir, kInt8Fp16Set, false);
  ASSERT_TRUE(files.has_value()) << files.error().message();
  EXPECT_EQ(files->vision, dir / "vision-encoder-1008x1008-int8.onnx");
  EXPECT_EQ(files->decoder, dir / "geo-encoder-mask-decoder-fp16.onnx");
  EXPECT_EQ(files->tokenizer, dir / "tokenizer.json");
  EXPECT_FALSE(files->text.has_value());
  EXPECT_EQ(files->set, kInt8Fp16Set);
  // The size counts the vision and decoder files, 3 + 5 bytes, and later the resolved text
  // encoder, but never the tokenizer.
  EXPECT_EQ(model_files_size(*files), 3u + 5u);  // no text encoder, no tokenizer

  write_bytes(dir / "text-encoder-fp16.onnx", 11);
  files = resolve_model_files(dir, kInt8Fp16Set, true);
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->text, dir / "text-encoder-fp16.onnx");
  EXPECT_EQ(model_files_size(*files), 3u + 11u + 5u);

  // A folder named like the vision file does not count either.
  test::TempDir other("models_folder");
  fs::create_directories(other.path() / "vision-encoder.onnx");
  auto folder = resolve_model_files(other.path(), kFp32Set, false);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(missing_of(folder)[0], "vision-encoder-1008x1008.onnx or vision-encoder.onnx");
}

TEST(ResolveModelFiles, StandInSetResolves) {
  // Skipped until the test models folder has a tokenizer; then the fp32 set resolves with the
  // plain text encoder.
  if (!is_file(test::stand_in_models_dir() / "tokenizer.json")) GTEST_SKIP() << "no stand-in tokenizer yet";
  auto files = resolve_model_files(test::stand_in_models_dir(), kFp32Set, true);
  ASSERT_TRUE(files.has_value()) << files.error().message();
  EXPECT_EQ(files->text, test::stand_in_models_dir() / "text-encoder.onnx");
}

TEST(TextEncoderFile, PrecisionOrder) {
  test::TempDir temp("models_text");
  const auto& dir = temp.path();
  // Auto and Int8 prefer the fp16 file, and Fp16 falls back to the plain file when no fp16 file
  // exists. Fp32 takes the plain file even when fp16 exists, and with neither file the result is
  // empty.
  EXPECT_FALSE(text_encoder_file(dir, Precision::Auto).has_value());
  write_bytes(dir / "text-encoder.onnx", 1);
  EXPECT_EQ(text_encoder_file(dir, Precision::Fp16), dir / "text-encoder.onnx");  // fallback
  write_bytes(dir / "text-encoder-fp16.onnx", 1);
  EXPECT_EQ(text_encoder_file(dir, Precision::Auto), dir / "text-encoder-fp16.onnx");
  EXPECT_EQ(text_encoder_file(dir, Precision::Int8), dir / "text-encoder-fp16.onnx");
  EXPECT_EQ(text_encoder_file(dir, Precision::Fp32), dir / "text-encoder.onnx");
}

TEST(ModelFingerprint, NameColonSize) {
  test::TempDir temp("models_print");
  write_bytes(temp.path() / "text-encoder-fp16.onnx", 123);
  // The fingerprint is the file name, a colon and the byte size. A missing file gives size 0, a
  // path ending in a slash gives an empty name, and an undecodable byte in the name is replaced
  // rather than dropped.
  EXPECT_EQ(model_fingerprint(temp.path() / "text-encoder-fp16.onnx"), "text-encoder-fp16.onnx:123");
  EXPECT_EQ(model_fingerprint(temp.path() / "absent.onnx"), "absent.onnx:0");
  EXPECT_EQ(model_fingerprint(fs::path("/some/where/")), ":0");
  EXPECT_EQ(model_fingerprint(fs::path("bad\xff.onnx")), "bad\xEF\xBF\xBD.onnx:0");
}

}  // namespace
}  // namespace tvx
