/*
 * Turns each EngineError variant into text in two ways: MessageOf builds the sentence shown to
 * users, with hints on how to recover, and DebugOf builds the variant name with its fields for
 * diagnostics. message and debug pick the overload through std::visit over the stored variant, so
 * a variant added to EngineError without an overload in both visitors fails to compile. Outside
 * text such as prompts, paths and vocabulary entries passes through quoted_form, path_text or
 * one_line_text before it is joined in.
 */
#include "core/error.h"

#include "platform/text.h"

namespace tvx {
namespace {

// Quotes each item before joining, so two words come out as their two quoted forms separated by ",
// ".
std::string join_quoted(const std::vector<std::string>& items) {
  std::vector<std::string> q;
  q.reserve(items.size());
  for (const auto& s : items) q.push_back(quoted_form(s));
  return join(q, ", ");
}

// Same joining for paths, each rendered through path_text.
std::string join_paths(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> t;
  t.reserve(paths.size());
  for (const auto& p : paths) t.push_back(path_text(p));
  return join(t, ", ");
}

struct MessageOf {
  // Example: width 1920, height 1080, want 6220800 and got 100 give "frame is 100 bytes, but
  // 1920x1080 RGB needs 6220800".
  std::string operator()(const EngineError::FrameSize& e) const {
    return "frame is " + std::to_string(e.got) + " bytes, but " + std::to_string(e.width) + "x" +
           std::to_string(e.height) + " RGB needs " + std::to_string(e.want);
  }
  std::string operator()(const EngineError::ModelsMissing& e) const {
    // The count comes from the missing list itself, so two names give "is missing 2 SAM 3 model
    // file(s):" followed by both names.
    return path_text(e.dir) + " is missing " + std::to_string(e.missing.size()) +
           " SAM 3 model file(s): " + join(e.missing, ", ") +
           ". Fetch them with scripts/fetch_models.sh, or point --models / TOVARENIX_MODELS at a "
           "directory that has them.";
  }
  std::string operator()(const EngineError::PromptNotEncodable& e) const {
    // A blank prompt names no concept at all: no stored features or text encoder help.
    if (trim_white_space(e.prompt).empty())
      return "the prompt " + quoted_form(e.prompt) + " names nothing to matte: it is empty or only white space";
    // Otherwise the prompt names something, but neither stored features nor a text encoder can
    // turn it into features; the text points to both ways out.
    return "no stored features for the prompt " + quoted_form(e.prompt) + ", and this install has no text encoder (" +
           e.text_model + " is not in " + path_text(e.models_dir) + "). Either use a prompt that " +
           path_text(e.models_dir / "prompts") +
           " covers \u2014 `tovarenix --encode-prompt` is what puts them there \u2014 or add the "
           "text encoder, which scripts/fetch_models.sh fetches.";
  }
  std::string operator()(const EngineError::PromptNotInVocabulary& e) const {
    // Wording follows the count: one word gives "a word ... is", and any other count, an empty
    // list included, gives "words ... are".
    const bool one = e.words.size() == 1;
    std::string out = std::string(one ? "a word" : "words") + " in the prompt " + quoted_form(e.prompt) + " " +
                      (one ? "is" : "are") + " not in the model's vocabulary: " + join_quoted(e.words) + ".\n";
    // The suggestion line appears only when there are suggestions, and the closing hint is always
    // added, so the message spans two or three lines joined by line breaks, with none trailing.
    if (!e.suggestions.empty()) {
      // Vocabulary entries come from the model folder: shown escaped, as any outside text.
      std::vector<std::string> shown;
      shown.reserve(e.suggestions.size());
      for (const auto& s : e.suggestions) shown.push_back(one_line_text(s));
      out += "Did you mean: " + join(shown, ", ") + "?\n";
    }
    out += "Check the spelling, or pass --allow-unknown-words to matte with it anyway.";
    return out;
  }
  std::string operator()(const EngineError::CompoundPromptUnsupported& e) const {
    // Like every other message here it stays one paragraph: only PromptNotInVocabulary builds a
    // message with line breaks.
    return "the " + e.backend + " backend cannot split the compound prompt " + quoted_form(e.prompt) + " into " +
           std::to_string(e.phrases) +
           " concepts yet \u2014 it would matte the whole string as one, which SAM 3 reads as a "
           "single concept that is usually absent, and every frame would come back black. Use one "
           "subject per run, or a backend that does the split: coreml on macOS, tensorrt/cuda/cpu "
           "elsewhere.";
  }
  // Lists every place searched, in the order of looked_in.
  std::string operator()(const EngineError::RuntimeMissing& e) const {
    return "could not find " + e.name + ". Looked in: " + join_paths(e.looked_in) +
           ". Fetch it with scripts/fetch_onnxruntime.sh and set ORT_DYLIB_PATH, or put it beside "
           "the executable.";
  }
  std::string operator()(const EngineError::BackendUnavailable& e) const {
    // No library can bring a GPU provider up without the GPU: fetching them is no help.
    if (!e.nvidia_gpu)
      return "the " + e.backend +
             " execution provider is not available here: this machine has no NVIDIA GPU, which it needs. "
             "Use --backend auto or cpu to run on the CPU.";
    // With nvidia_gpu set, which is also the field's default, the message turns to the GPU
    // libraries instead.
    return "the " + e.backend +
           " execution provider is not available here. Check that the GPU build of ONNX Runtime "
           "and its CUDA/TensorRT libraries are on the library path \u2014 "
           "scripts/fetch_gpu_libs.sh fetches them \u2014 or use --backend auto to take what is.";
  }
  std::string operator()(const EngineError::Session& e) const {
    return path_text(e.path) + ": could not open as an ONNX model: " + e.message;
  }
  std::string operator()(const EngineError::Tokenizer& e) const {
    return path_text(e.path) + ": could not load the tokenizer: " + e.message;
  }
  // Inference and Shape carry only free text, so their message is that text behind a fixed prefix.
  std::string operator()(const EngineError::Inference& e) const { return "inference failed: " + e.text; }
  std::string operator()(const EngineError::Shape& e) const { return "unexpected tensor shape: " + e.text; }
  std::string operator()(const EngineError::RuntimeUnloadable& e) const {
    return path_text(e.path) + ": could not load the ONNX Runtime library: " + e.reason +
           ". Fetch a working one with scripts/fetch_onnxruntime.sh and set ORT_DYLIB_PATH, or put it beside "
           "the executable.";
  }
  std::string operator()(const EngineError::PromptFileWrite& e) const {
    return path_text(e.path) + ": could not write the prompt-feature file: " + e.message;
  }
};

struct DebugOf {
  // Fields come out in a fixed order per variant: numbers through num, paths through path, free
  // text through text.
  std::string operator()(const EngineError::FrameSize& e) const {
    return DebugFields("FrameSize")
        .num("width", e.width)
        .num("height", e.height)
        .num("got", e.got)
        .num("want", e.want)
        .done();
  }
  std::string operator()(const EngineError::ModelsMissing& e) const {
    return DebugFields("ModelsMissing").path("dir", e.dir).list("missing", e.missing).done();
  }
  std::string operator()(const EngineError::PromptNotEncodable& e) const {
    return DebugFields("PromptNotEncodable")
        .text("prompt", e.prompt)
        .path("models_dir", e.models_dir)
        .text("text_model", e.text_model)
        .done();
  }
  std::string operator()(const EngineError::PromptNotInVocabulary& e) const {
    return DebugFields("PromptNotInVocabulary")
        .text("prompt", e.prompt)
        .list("words", e.words)
        .list("suggestions", e.suggestions)
        .done();
  }
  std::string operator()(const EngineError::CompoundPromptUnsupported& e) const {
    return DebugFields("CompoundPromptUnsupported")
        .text("prompt", e.prompt)
        .num("phrases", e.phrases)
        .text("backend", e.backend)
        .done();
  }
  std::string operator()(const EngineError::RuntimeMissing& e) const {
    // looked_in is converted to text first, because list takes strings.
    std::vector<std::string> paths;
    for (const auto& p : e.looked_in) paths.push_back(path_text(p));
    return DebugFields("RuntimeMissing").text("name", e.name).list("looked_in", paths).done();
  }
  std::string operator()(const EngineError::BackendUnavailable& e) const {
    return DebugFields("BackendUnavailable")
        .text("backend", e.backend)
        .add("nvidia_gpu", e.nvidia_gpu ? "true" : "false")
        .done();
  }
  std::string operator()(const EngineError::Session& e) const {
    return DebugFields("Session").path("path", e.path).text("message", e.message).done();
  }
  std::string operator()(const EngineError::Tokenizer& e) const {
    return DebugFields("Tokenizer").path("path", e.path).text("message", e.message).done();
  }
  // Single-field variants skip DebugFields and print as Name(quoted text).
  std::string operator()(const EngineError::Inference& e) const { return "Inference(" + quoted_form(e.text) + ")"; }
  std::string operator()(const EngineError::Shape& e) const { return "Shape(" + quoted_form(e.text) + ")"; }
  std::string operator()(const EngineError::RuntimeUnloadable& e) const {
    return DebugFields("RuntimeUnloadable").path("path", e.path).text("reason", e.reason).done();
  }
  std::string operator()(const EngineError::PromptFileWrite& e) const {
    return DebugFields("PromptFileWrite").path("path", e.path).text("message", e.message).done();
  }
};

}  // namespace

std::string EngineError::message() const { return std::visit(MessageOf{}, value); }
std::string EngineError::debug() const { return std::visit(DebugOf{}, value); }

}  // namespace tvx
