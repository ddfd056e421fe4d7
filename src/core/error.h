// EngineError: the one error type of the segmentation engine and the frame and mask
// processing below it. Every variant holds what its message needs; it has no cause.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/variant_error.h"

namespace tvx {

// The variants of EngineError, apart so that EngineError can name them in its base.
struct EngineErrorVariants {
  struct FrameSize {
    std::uint32_t width;
    std::uint32_t height;
    std::uint64_t got;
    std::uint64_t want;
  };
  struct ModelsMissing {
    std::filesystem::path dir;
    std::vector<std::string> missing;
  };
  struct PromptNotEncodable {
    std::string prompt;
    std::filesystem::path models_dir;
    std::string text_model;
  };
  struct PromptNotInVocabulary {
    std::string prompt;
    std::vector<std::string> words;
    std::vector<std::string> suggestions;
  };
  struct CompoundPromptUnsupported {
    std::string prompt;
    std::uint64_t phrases;
    std::string backend;
  };
  struct RuntimeMissing {
    std::string name;
    std::vector<std::filesystem::path> looked_in;
  };
  struct BackendUnavailable {
    std::string backend;
    bool nvidia_gpu = true;  // whether this machine has an NVIDIA GPU (runtime/gpu_host.h)
  };
  struct Session {
    std::filesystem::path path;
    std::string message;
  };
  struct Tokenizer {
    std::filesystem::path path;
    std::string message;
  };
  struct Inference {
    std::string text;
  };
  struct Shape {
    std::string text;
  };
  // A runtime library file that is there but does not load as ONNX Runtime: the
  // loader's reason (a damaged file, another version, a missing dependency).
  struct RuntimeUnloadable {
    std::filesystem::path path;
    std::string reason;
  };
  // A prompt-feature file that could not be written: the file it would have been, and
  // why (the system's error text, or what the file format cannot hold).
  struct PromptFileWrite {
    std::filesystem::path path;
    std::string message;
  };

  using Base = VariantError<FrameSize, ModelsMissing, PromptNotEncodable, PromptNotInVocabulary,
                            CompoundPromptUnsupported, RuntimeMissing, BackendUnavailable, Session, Tokenizer,
                            Inference, Shape, RuntimeUnloadable, PromptFileWrite>;
};

struct EngineError : EngineErrorVariants, EngineErrorVariants::Base {
  using Base::Base;

  // The user-facing message: no prefix, no trailing line break.
  std::string message() const;
  // Variant name and fields, for diagnostics.
  std::string debug() const;
};

template <class T>
using EngineResult = Result<T, EngineError>;

}  // namespace tvx
