/*
 * Picks the model file set for a precision and backend, and finds that set's files in a models
 * folder. model_set_for gives a ModelSet. fallback_model_name turns each encoder and decoder name
 * into an ordered list of candidates, which check_model_file tries while recording whatever is
 * absent. resolve_model_files gathers the results into one ModelFiles or one ModelsMissing error.
 * model_files_size and model_fingerprint read file sizes through file_size_or_zero.
 */
#include "runtime/model_files.h"

#include "platform/env.h"
#include "platform/text.h"

namespace tvx {

ModelSet model_set_for(Precision precision, Backend provider) {
  switch (precision) {
    case Precision::Fp32: return kFp32Set;
    case Precision::Fp16: return kFp16Set;
    case Precision::Int8: return kInt8Fp16Set;
    case Precision::Auto: break;
  }
  // Reached only for Auto. For example, Auto with Cuda gives kFp16Set, and any backend other than
  // TensorRt or Cuda gives kFp32Set.
  if (provider == Backend::TensorRt) return kInt8Fp16Set;
  if (provider == Backend::Cuda) return kFp16Set;
  return kFp32Set;
}

std::vector<std::string> fallback_model_name(std::string_view name) {
  constexpr std::string_view kInsert = "-1008x1008";
  // The precision suffixes are tried before the bare ".onnx". So "vision-encoder-fp16.onnx"
  // becomes "vision-encoder-1008x1008-fp16.onnx", not "vision-encoder-fp16-1008x1008.onnx". A name
  // ending in none of the three suffixes is its own only candidate.
  for (std::string_view suffix : {std::string_view("-fp16.onnx"), std::string_view("-int8.onnx")}) {
    if (name.size() >= suffix.size() && name.ends_with(suffix)) {
      const auto stem = name.substr(0, name.size() - suffix.size());
      return {std::string(stem) + std::string(kInsert) + std::string(suffix), std::string(name)};
    }
  }
  constexpr std::string_view kOnnx = ".onnx";
  if (name.size() >= kOnnx.size() && name.ends_with(kOnnx)) {
    const auto stem = name.substr(0, name.size() - kOnnx.size());
    return {std::string(stem) + std::string(kInsert) + std::string(kOnnx), std::string(name)};
  }
  return {std::string(name)};
}

std::filesystem::path check_model_file(const std::filesystem::path& dir, std::vector<std::string>& missing,
                                       const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    auto path = dir / candidate;
    if (is_file(path)) return path;
  }
  std::string entry;
  // The entry names every candidate, for example "a-1008x1008.onnx or a.onnx", so the error shows
  // each name that would have been accepted.
  for (const auto& candidate : candidates) {
    if (!entry.empty()) entry += " or ";
    entry += candidate;
  }
  missing.push_back(std::move(entry));
  return {};
}

EngineResult<ModelFiles> resolve_model_files(const std::filesystem::path& dir, const ModelSet& set, bool require_text) {
  std::vector<std::string> missing;
  // Every check runs, so that one failure names every missing file.
  auto vision = check_model_file(dir, missing, fallback_model_name(set.vision));
  auto decoder = check_model_file(dir, missing, fallback_model_name(set.decoder));
  auto tokenizer = check_model_file(dir, missing, {std::string(kTokenizerFileName)});
  std::optional<std::filesystem::path> text;
  // The text encoder is looked up only by its exact name, with no "-1008x1008" candidate. When it
  // is absent and not required, text stays nullopt and nothing is added to missing.
  auto text_path = dir / std::string(set.text);
  if (is_file(text_path)) {
    text = std::move(text_path);
  } else if (require_text) {
    missing.emplace_back(set.text);
  }
  if (!missing.empty()) {
    return fail(EngineError(EngineError::ModelsMissing{dir, std::move(missing)}));
  }
  return ModelFiles{std::move(vision), std::move(decoder), std::move(tokenizer), std::move(text), set};
}

std::uint64_t model_files_size(const ModelFiles& files) {
  std::uint64_t total = file_size_or_zero(files.vision);
  // The text encoder counts only when it was resolved; the tokenizer never counts.
  if (files.text) total += file_size_or_zero(*files.text);
  total += file_size_or_zero(files.decoder);
  return total;
}

std::optional<std::filesystem::path> text_encoder_file(const std::filesystem::path& dir, Precision precision) {
  // For example, Fp32 tries "text-encoder.onnx" and then "text-encoder-fp16.onnx"; Int8, Fp16 and
  // Auto try the same two names in the other order.
  const bool fp32_first = precision == Precision::Fp32;
  const std::string_view first = fp32_first ? kFp32Set.text : kFp16Set.text;
  const std::string_view second = fp32_first ? kFp16Set.text : kFp32Set.text;
  for (std::string_view name : {first, second}) {
    auto path = dir / std::string(name);
    if (is_file(path)) return path;
  }
  return std::nullopt;
}

std::string model_fingerprint(const std::filesystem::path& path) {
  // Only the file name and its size go in, so the same file in another folder gives the same
  // fingerprint; the name passes through lossy_utf8 first.
  return lossy_utf8(path.filename().native()) + ":" + std::to_string(file_size_or_zero(path));
}

}  // namespace tvx
