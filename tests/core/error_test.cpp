/*
 * Pins the user-facing text of each EngineError variant to an exact string, and the field-by-field
 * form debug() gives. The golden table also covers the edge cases each message handles: blank
 * prompts, singular and plural wording, empty lists, control bytes in suggestions, and a provider
 * missing for lack of a GPU. Each case builds the error from its fields and compares message()
 * whole.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace tvx {
namespace {

using E = EngineError;

// A ModelsMissing count is the number of list entries, so "b.onnx or c.onnx" counts once and gives
// 2. A RuntimeMissing with no paths still prints "Looked in: .". A blank or white-space prompt
// gets its own message whatever directory and file are given.
TEST(EngineErrorMessage, GoldenTexts) {
  const struct {
    EngineError error;
    std::string message;
  } cases[] = {
      {E::FrameSize{1920, 1080, 100, 6220800}, "frame is 100 bytes, but 1920x1080 RGB needs 6220800"},
      {E::ModelsMissing{"/m", {"a.onnx", "b.onnx or c.onnx"}},
       "/m is missing 2 SAM 3 model file(s): a.onnx, b.onnx or c.onnx. Fetch them with "
       "scripts/fetch_models.sh, or point --models / TOVARENIX_MODELS at a directory that has them."},
      {E::ModelsMissing{"/m", {"a.onnx"}},
       "/m is missing 1 SAM 3 model file(s): a.onnx. Fetch them with scripts/fetch_models.sh, or "
       "point --models / TOVARENIX_MODELS at a directory that has them."},
      {E::PromptNotEncodable{"a \"b\"", "/m", "text-encoder.onnx"},
       "no stored features for the prompt \"a \\\"b\\\"\", and this install has no text encoder "
       "(text-encoder.onnx is not in /m). Either use a prompt that /m/prompts covers \u2014 "
       "`tovarenix --encode-prompt` is what puts them there \u2014 or add the text encoder, which "
       "scripts/fetch_models.sh fetches."},
      // A blank prompt has no concept to look up or encode, whatever the install has.
      {E::PromptNotEncodable{"", "/m", "text-encoder.onnx"},
       "the prompt \"\" names nothing to matte: it is empty or only white space"},
      {E::PromptNotEncodable{" \t ", "/m", "text-encoder.onnx"},
       "the prompt \" \\t \" names nothing to matte: it is empty or only white space"},
      {E::PromptNotInVocabulary{"the catt", {"catt"}, {"cat", "cart"}},
       "a word in the prompt \"the catt\" is not in the model's vocabulary: \"catt\".\nDid you "
       "mean: cat, cart?\nCheck the spelling, or pass --allow-unknown-words to matte with it anyway."},
      // Suggestions are vocabulary entries, from the model folder: never raw control bytes.
      {E::PromptNotInVocabulary{"zz",
                                {"zz"},
                                {"z\x1b"
                                 "c",
                                 std::string("\0", 1)}},
       "a word in the prompt \"zz\" is not in the model's vocabulary: \"zz\".\nDid you "
       "mean: z\\u{1b}c, \\0?\nCheck the spelling, or pass --allow-unknown-words to matte with it anyway."},
      {E::PromptNotInVocabulary{"qq zz", {"qq", "zz"}, {}},
       "words in the prompt \"qq zz\" are not in the model's vocabulary: \"qq\", \"zz\".\nCheck the "
       "spelling, or pass --allow-unknown-words to matte with it anyway."},
      {E::CompoundPromptUnsupported{"cat and dog", 3, "mlx"},
       "the mlx backend cannot split the compound prompt \"cat and dog\" into 3 concepts yet \u2014 "
       "it would matte the whole string as one, which SAM 3 reads as a single concept that is "
       "usually absent, and every frame would come back black. Use one subject per run, or a "
       "backend that does the split: coreml on macOS, tensorrt/cuda/cpu elsewhere."},
      {E::RuntimeMissing{"libonnxruntime.so", {"/a/libonnxruntime.so", "/b/libonnxruntime.so"}},
       "could not find libonnxruntime.so. Looked in: /a/libonnxruntime.so, /b/libonnxruntime.so. "
       "Fetch it with scripts/fetch_onnxruntime.sh and set ORT_DYLIB_PATH, or put it beside the "
       "executable."},
      {E::RuntimeMissing{"x", {}},
       "could not find x. Looked in: . Fetch it with scripts/fetch_onnxruntime.sh and set "
       "ORT_DYLIB_PATH, or put it beside the executable."},
      {E::BackendUnavailable{"cuda"},
       "the cuda execution provider is not available here. Check that the GPU build of ONNX Runtime "
       "and its CUDA/TensorRT libraries are on the library path \u2014 scripts/fetch_gpu_libs.sh "
       "fetches them \u2014 or use --backend auto to take what is."},
      // No library brings a provider up on a machine without the GPU: no fetch advice.
      {E::BackendUnavailable{"tensorrt", false},
       "the tensorrt execution provider is not available here: this machine has no NVIDIA GPU, which it "
       "needs. Use --backend auto or cpu to run on the CPU."},
      {E::Session{"<pre-process head>", "bad"}, "<pre-process head>: could not open as an ONNX model: bad"},
      {E::Tokenizer{"/m/tokenizer.json", "eof"}, "/m/tokenizer.json: could not load the tokenizer: eof"},
      {E::Inference{"boom"}, "inference failed: boom"},
      {E::Shape{"pred_masks [1,2]"}, "unexpected tensor shape: pred_masks [1,2]"},
      {E::RuntimeUnloadable{"/opt/libonnxruntime.so", "invalid ELF header"},
       "/opt/libonnxruntime.so: could not load the ONNX Runtime library: invalid ELF header. Fetch a working "
       "one with scripts/fetch_onnxruntime.sh and set ORT_DYLIB_PATH, or put it beside the executable."},
      {E::PromptFileWrite{"/m/prompts/p_5bd49c0b7a0b61e0.bin", "Read-only file system"},
       "/m/prompts/p_5bd49c0b7a0b61e0.bin: could not write the prompt-feature file: Read-only file system"},
  };
  // EXPECT rather than ASSERT, so one wrong text does not hide the cases after it.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

// A variant with one unnamed field prints as Name("value"); the others print as Name { field:
// value, ... } with the fields in declaration order.
TEST(EngineErrorDebug, NamesFieldsInOrder) {
  // The quote inside the string is escaped in the output: x"y prints as "x\"y".
  EXPECT_EQ(EngineError(E::Inference{"x\"y"}).debug(), "Inference(\"x\\\"y\")");
  // Numbers print bare, strings in quotes.
  EXPECT_EQ(EngineError(E::FrameSize{2, 1, 5, 6}).debug(), "FrameSize { width: 2, height: 1, got: 5, want: 6 }");
  // A list field prints in brackets, each entry quoted and separated by ", ".
  EXPECT_EQ(EngineError(E::ModelsMissing{"/m", {"a", "b"}}).debug(),
            "ModelsMissing { dir: \"/m\", missing: [\"a\", \"b\"] }");
  // A path field prints quoted, the same as a string.
  EXPECT_EQ(EngineError(E::RuntimeUnloadable{"/l.so", "bad"}).debug(),
            "RuntimeUnloadable { path: \"/l.so\", reason: \"bad\" }");
}

}  // namespace
}  // namespace tvx
