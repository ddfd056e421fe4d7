// The SAM 3 model files: the three sets of file names, the choice of a set for a
// precision and provider, and finding a set's files in the models folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/values.h"

namespace tvx {

struct ModelSet {
  std::string_view vision;
  std::string_view text;
  std::string_view decoder;
  std::string_view label;

  friend bool operator==(const ModelSet&, const ModelSet&) = default;
};

inline constexpr ModelSet kInt8Fp16Set{"vision-encoder-int8.onnx", "text-encoder-fp16.onnx",
                                       "geo-encoder-mask-decoder-fp16.onnx", "int8+fp16"};
inline constexpr ModelSet kFp16Set{"vision-encoder-fp16.onnx", "text-encoder-fp16.onnx",
                                   "geo-encoder-mask-decoder-fp16.onnx", "fp16"};
inline constexpr ModelSet kFp32Set{"vision-encoder.onnx", "text-encoder.onnx", "geo-encoder-mask-decoder.onnx", "fp32"};
inline constexpr std::string_view kTokenizerFileName = "tokenizer.json";

struct ModelFiles {
  std::filesystem::path vision;
  std::filesystem::path decoder;
  std::filesystem::path tokenizer;
  std::optional<std::filesystem::path> text;  // absent when not present and not required
  ModelSet set;
};

// Auto follows the provider (tensorrt: int8+fp16, cuda: fp16, else fp32); an explicit
// precision is taken whatever the provider.
ModelSet model_set_for(Precision precision, Backend provider);

// Candidate names for a file, preferred first: the "-1008x1008" name, then the name.
std::vector<std::string> fallback_model_name(std::string_view file_name);

// The first candidate in `dir` that is a file; when none is, appends the candidates
// joined with " or " to `missing` and returns an empty path.
std::filesystem::path check_model_file(const std::filesystem::path& dir, std::vector<std::string>& missing,
                                       const std::vector<std::string>& candidates);

// Finds every file of `set` in `dir`; ModelsMissing names every missing file at once.
EngineResult<ModelFiles> resolve_model_files(const std::filesystem::path& dir, const ModelSet& set, bool require_text);

// Bytes of the vision encoder, the text encoder when present, and the decoder.
std::uint64_t model_files_size(const ModelFiles& files);

// The text encoder for the prompt-encoding mode: fp32 prefers "text-encoder.onnx",
// every other precision "text-encoder-fp16.onnx"; the other name is the fallback.
std::optional<std::filesystem::path> text_encoder_file(const std::filesystem::path& dir, Precision precision);

// "<file name>:<size in bytes>": the identity of a text encoder in prompt-feature
// files. The folder plays no part.
std::string model_fingerprint(const std::filesystem::path& path);

}  // namespace tvx
