/*
 * Tests that run_encode_prompts calls its injected steps in the order find runtime, resolve
 * backend, then encode. It hands the encoder the prompt texts whole, the resolved backend, and a
 * prompts folder under the models folder, and returns the encoder's paths as given. The second
 * test checks that backend and encoder errors come back unchanged and with no added context. It
 * also checks that a failed runtime lookup does not stop the later steps.
 */
#include "pipeline/encode.h"

#include <gtest/gtest.h>

namespace tvx {
namespace {

// The runtime is found before anything could load it, as a run finds it.
EngineResult<void> runtime_found(const std::filesystem::path&) { return {}; }

TEST(RunEncodePrompts, HandsTextsWholeToTheEncoderWithTheResolvedProvider) {
  EngineOptions options;
  options.models_dir = "/models";
  options.backend = Backend::Auto;
  EncodeDeps deps;
  std::vector<std::string> calls;
  // Each fake appends its name to calls, so the test checks the order of the steps as well as that
  // each one ran.
  deps.find_runtime = [&](const std::filesystem::path& models) -> EngineResult<void> {
    EXPECT_EQ(models, std::filesystem::path("/models"));
    calls.push_back("find");
    return {};
  };
  deps.resolve_backend = [&](Backend requested) -> EngineResult<Backend> {
    EXPECT_EQ(requested, Backend::Auto);
    calls.push_back("resolve");
    return Backend::Cpu;
  };
  std::vector<std::string> seen;
  deps.encode_prompts = [&](const EngineOptions& o, Backend provider, const std::vector<std::string>& texts,
                            const std::filesystem::path& dir) -> EngineResult<std::vector<std::filesystem::path>> {
    EXPECT_EQ(o.models_dir, "/models");
    EXPECT_EQ(provider, Backend::Cpu);
    // The output folder is the models folder with prompts appended, so /models gives
    // /models/prompts.
    EXPECT_EQ(dir, std::filesystem::path("/models/prompts"));
    seen = texts;
    // These paths are in reverse order, and the expectation below shows that the result keeps the
    // encoder's order and does not sort it.
    return std::vector<std::filesystem::path>{dir / "p_2.bin", dir / "p_1.bin"};
  };
  auto r = run_encode_prompts(options, {"person and dog", "car"}, deps);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(seen, (std::vector<std::string>{"person and dog", "car"}));
  EXPECT_EQ(calls, (std::vector<std::string>{"find", "resolve"}));
  EXPECT_EQ(*r, (std::vector<std::filesystem::path>{"/models/prompts/p_2.bin", "/models/prompts/p_1.bin"}));
}

TEST(RunEncodePrompts, EngineErrorsPassUnchanged) {
  EngineOptions options;
  options.backend = Backend::TensorRt;
  bool encoded = false;
  EncodeDeps deps;
  deps.find_runtime = runtime_found;
  // Once the backend is refused, the encoder must not run, so encoded stays false.
  deps.resolve_backend = [](Backend) -> EngineResult<Backend> {
    return fail(EngineError(EngineError::BackendUnavailable{"tensorrt"}));
  };
  deps.encode_prompts = [&](const EngineOptions&, Backend, const std::vector<std::string>&,
                            const std::filesystem::path&) -> EngineResult<std::vector<std::filesystem::path>> {
    encoded = true;
    return std::vector<std::filesystem::path>{};
  };
  auto r = run_encode_prompts(options, {"person"}, deps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), EngineError(EngineError::BackendUnavailable{"tensorrt"}).message());
  // has_context false shows that the error is passed up as it is, with no frame or other context
  // put in front of it.
  EXPECT_FALSE(r.error().has_context());
  EXPECT_FALSE(encoded);

  deps.resolve_backend = [](Backend) -> EngineResult<Backend> { return Backend::Cpu; };
  deps.encode_prompts = [](const EngineOptions&, Backend, const std::vector<std::string>&,
                           const std::filesystem::path&) -> EngineResult<std::vector<std::filesystem::path>> {
    return fail(EngineError(EngineError::Inference{"text encoder failed"}));
  };
  auto r2 = run_encode_prompts(options, {"person"}, deps);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().to_string(), "inference failed: text encoder failed");

  // No runtime found: the backend and the model files still have their say first; the
  // encoder, which makes the session, is the one to report a runtime that is nowhere.
  std::vector<std::string> calls;
  // The lookup fails with RuntimeMissing, yet the calls and the error expected below show that the
  // run goes on and does not report this error.
  deps.find_runtime = [&](const std::filesystem::path& models) -> EngineResult<void> {
    calls.push_back("find");
    return fail(EngineError(EngineError::RuntimeMissing{"libonnxruntime.so", {models / "libonnxruntime.so"}}));
  };
  deps.resolve_backend = [&](Backend) -> EngineResult<Backend> {
    calls.push_back("resolve");
    return Backend::Cpu;
  };
  const EngineError missing(EngineError::ModelsMissing{"/m", {"text-encoder.onnx"}});
  deps.encode_prompts = [&](const EngineOptions&, Backend, const std::vector<std::string>&,
                            const std::filesystem::path&) -> EngineResult<std::vector<std::filesystem::path>> {
    calls.push_back("encode");
    return fail(missing);
  };
  options.models_dir = "/m";
  auto r3 = run_encode_prompts(options, {"person"}, deps);
  ASSERT_FALSE(r3);
  // The reported error is the encoder's ModelsMissing, not the runtime lookup's RuntimeMissing.
  EXPECT_EQ(r3.error().to_string(), missing.message());
  EXPECT_EQ(calls, (std::vector<std::string>{"find", "resolve", "encode"}));
}

}  // namespace
}  // namespace tvx
