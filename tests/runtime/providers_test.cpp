/*
 * Checks how an execution provider is picked and configured for each graph. choose_backend is
 * driven by a predicate built from a set of available backends. resolve_backend, append_provider,
 * register_providers and create_session run against the ONNX Runtime that test::test_ort_runtime()
 * loads, so those tests first assert that it is non-null. tensorrt_options and session_builder are
 * compared as whole lists. session_plan is checked for its thread count, optimisation flag and
 * config entries before session_options_for turns it into Ort::SessionOptions. Tests that build
 * TensorRT options or plans give them a temporary engine cache folder, which tensorrt_options is
 * seen to create.
 */
#include "runtime/providers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <set>

#include "common/stand_in.h"
#include "runtime/gpu_host.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;

// The set is copied into the lambda, so the predicate outlives the case that built it; a backend
// counts as available exactly when it is in the set.
ProviderAvailable only(std::set<Backend> available) {
  return [available](Backend b) { return available.count(b) != 0; };
}

// Auto prefers TensorRT, then CUDA, then the CPU, and each reason says which rung was taken.
// Explicit TensorRT or CUDA is refused when absent, while explicit Cpu, CoreMl, Mlx and Null are
// granted even with nothing available.
TEST(ChooseBackend, ByAvailability) {
  struct Case {
    Backend requested;
    std::set<Backend> available;
    std::optional<Backend> provider;  // none: BackendUnavailable
    // The expected Choice::reason, or, when provider is empty, the refused backend's name as
    // BackendUnavailable::backend reports it ("tensorrt", "cuda").
    std::string reason;
  };
  const std::set<Backend> both = {Backend::TensorRt, Backend::Cuda};
  const std::vector<Case> cases = {
      {Backend::Auto, both, Backend::TensorRt, "chosen by --backend auto; TensorRT is available"},
      {Backend::Auto, {Backend::Cuda}, Backend::Cuda, "chosen by --backend auto; TensorRT is not available, CUDA is"},
      {Backend::Auto, {}, Backend::Cpu, "chosen by --backend auto; no GPU provider is available"},
      {Backend::TensorRt, both, Backend::TensorRt, "requested explicitly"},
      {Backend::TensorRt, {Backend::Cuda}, std::nullopt, "tensorrt"},
      {Backend::Cuda, {Backend::Cuda}, Backend::Cuda, "requested explicitly"},
      {Backend::Cuda, {Backend::TensorRt}, std::nullopt, "cuda"},
      {Backend::Cpu, both, Backend::Cpu, "requested explicitly"},
      {Backend::CoreMl, {}, Backend::CoreMl, "requested explicitly"},
      {Backend::Mlx, {}, Backend::Mlx, "requested explicitly"},
      {Backend::Null, {}, Backend::Null, "requested explicitly"},
  };
  // The machine's GPU changes no choice, only what a refusal advises.
  for (const bool nvidia_gpu : {true, false}) {
    // Every case runs once with and once without a GPU, and the expectations are the same both
    // times; only the refusal's nvidia_gpu flag must follow the loop value.
    for (const auto& c : cases) {
      auto choice = choose_backend(c.requested, only(c.available), nvidia_gpu);
      if (c.provider) {
        ASSERT_TRUE(choice.has_value()) << name_of(c.requested);
        EXPECT_EQ(choice->provider, *c.provider) << name_of(c.requested);
        EXPECT_EQ(choice->reason, c.reason) << name_of(c.requested);
      } else {
        ASSERT_FALSE(choice.has_value()) << name_of(c.requested);
        // as<> reads the BackendUnavailable alternative of the error, whose backend and GPU flag
        // are compared below.
        const auto& refusal = choice.error().as<EngineError::BackendUnavailable>();
        EXPECT_EQ(refusal.backend, c.reason);
        EXPECT_EQ(refusal.nvidia_gpu, nvidia_gpu);
      }
    }
  }
}

// Auto stops asking after TensorRT answers true, so CUDA is never queried; an explicit CoreMl
// request queries nothing at all.
TEST(ChooseBackend, AutoAsksForCudaOnlyWithoutTensorRt) {
  std::vector<Backend> asked;
  // Records each queried backend and says yes to all of them, so Auto's first question settles the
  // choice.
  auto record = [&](Backend b) {
    asked.push_back(b);
    return true;
  };
  ASSERT_TRUE(choose_backend(Backend::Auto, record, true).has_value());
  EXPECT_EQ(asked, std::vector<Backend>{Backend::TensorRt});
  asked.clear();
  ASSERT_TRUE(choose_backend(Backend::CoreMl, record, true).has_value());
  EXPECT_TRUE(asked.empty());
}

// This runtime lists TensorRT and CUDA although their libraries are absent: a
// listed provider that cannot register must not count as available.
TEST(ResolveBackend, ListedButUnloadableProvidersAreNotAvailable) {
  ASSERT_NE(test::test_ort_runtime(), nullptr);
  const auto listed = listed_providers();
  EXPECT_NE(std::find(listed.begin(), listed.end(), "CPUExecutionProvider"), listed.end());

  // Only a provider whose registration fails here is checked. For it, the availability probe must
  // say false, and an explicit request must be refused by name. On a machine where the provider
  // registers, this loop asserts nothing for it.
  for (Backend gpu : {Backend::TensorRt, Backend::Cuda}) {
    Ort::SessionOptions scratch;
    const auto refusal = append_provider(scratch, {gpu, {}});
    // append_provider returns a message when registration fails; an empty optional means the
    // provider registered.
    if (refusal.has_value()) {
      auto available = provider_available(gpu);
      ASSERT_TRUE(available.has_value());
      EXPECT_FALSE(*available) << name_of(gpu);
      auto explicit_request = resolve_backend(gpu);
      ASSERT_FALSE(explicit_request.has_value());
      EXPECT_EQ(explicit_request.error().as<EngineError::BackendUnavailable>().backend, name_of(gpu));
      // The refusal's GPU flag comes from nvidia_gpu_present on the root path, so the expectation
      // is computed the same way instead of fixed.
      EXPECT_EQ(explicit_request.error().as<EngineError::BackendUnavailable>().nvidia_gpu, nvidia_gpu_present("/"));
    }
  }
  Ort::SessionOptions scratch;
  // && short-circuits: Auto's CPU fallback is checked only when both TensorRT and CUDA fail to
  // register.
  if (append_provider(scratch, {Backend::TensorRt, {}}) && append_provider(scratch, {Backend::Cuda, {}})) {
    auto choice = resolve_backend(Backend::Auto);
    ASSERT_TRUE(choice.has_value());
    EXPECT_EQ(choice->provider, Backend::Cpu);
    EXPECT_EQ(choice->reason, "chosen by --backend auto; no GPU provider is available");
  }
  // The CPU resolves whatever the GPU providers do.
  auto cpu = resolve_backend(Backend::Cpu);
  ASSERT_TRUE(cpu.has_value());
  EXPECT_EQ(cpu->reason, "requested explicitly");
}

TEST(TensorRtOptions, FullListForTheInt8VisionGraph) {
  test::TempDir temp("providers_trt");
  EngineOptions options;
  // Two levels below a fresh temporary folder, so the directory check below shows that
  // tensorrt_options creates the missing parents.
  options.engine_cache_dir = temp.path() / "cache" / "engines";
  const std::string cache = options.engine_cache_dir.string();
  // The min, opt and max profiles repeat the one fixed vision input size, and the engine and
  // timing caches share one path.
  const ProviderOptions want = {
      {"device_id", "0"},
      {"trt_fp16_enable", "1"},
      {"trt_int8_enable", "1"},
      {"trt_engine_cache_prefix", "sam3_vision"},
      {"trt_layer_norm_fp32_fallback", "1"},
      {"trt_max_workspace_size", "4294967296"},
      {"trt_max_partition_iterations", "1000"},
      {"trt_cuda_graph_enable", "1"},
      {"trt_profile_min_shapes", "images:1x3x1008x1008"},
      {"trt_profile_opt_shapes", "images:1x3x1008x1008"},
      {"trt_profile_max_shapes", "images:1x3x1008x1008"},
      {"trt_engine_cache_enable", "1"},
      {"trt_engine_cache_path", cache},
      {"trt_timing_cache_enable", "1"},
      {"trt_timing_cache_path", cache},
  };
  // kInt8Fp16Set on the vision graph is the only combination with both fp16 and int8 on, so this
  // is the fullest option list.
  EXPECT_EQ(tensorrt_options(options, GraphKind::Vision, kInt8Fp16Set), want);
  EXPECT_TRUE(fs::is_directory(options.engine_cache_dir));
}

TEST(TensorRtOptions, PerGraphDifferences) {
  test::TempDir temp("providers_graphs");
  EngineOptions options;
  options.engine_cache_dir = temp.path();
  // Returns the value of the first entry with the key, or "<absent>" when the list has none.
  auto value = [&](GraphKind kind, const ModelSet& set, const std::string& key) {
    for (const auto& [k, v] : tensorrt_options(options, kind, set)) {
      if (k == key) return v;
    }
    return std::string("<absent>");
  };
  struct Case {
    GraphKind kind;
    ModelSet set;
    const char* int8;
    const char* prefix;
    const char* iterations;
    const char* cuda_graph;
  };
  // int8 is on only for the vision graph with an int8 set. The text graph turns CUDA graphs off,
  // the decoder caps partition iterations at 4, and each graph gets its own cache prefix.
  const std::vector<Case> cases = {
      {GraphKind::Vision, kInt8Fp16Set, "1", "sam3_vision", "1000", "1"},
      {GraphKind::Vision, kFp16Set, "0", "sam3_vision", "1000", "1"},
      {GraphKind::Text, kInt8Fp16Set, "0", "sam3_text", "1000", "0"},
      {GraphKind::Decoder, kInt8Fp16Set, "0", "sam3_decoder", "4", "1"},
  };
  for (const auto& c : cases) {
    // GraphKind is streamed as its integer in failure messages.
    const auto k = static_cast<int>(c.kind);
    EXPECT_EQ(value(c.kind, c.set, "trt_int8_enable"), c.int8) << k << " " << c.set.label;
    EXPECT_EQ(value(c.kind, c.set, "trt_engine_cache_prefix"), c.prefix) << k;
    EXPECT_EQ(value(c.kind, c.set, "trt_max_partition_iterations"), c.iterations) << k;
    EXPECT_EQ(value(c.kind, c.set, "trt_cuda_graph_enable"), c.cuda_graph) << k;
  }
  EXPECT_EQ(value(GraphKind::Text, kFp32Set, "trt_profile_opt_shapes"), "input_ids:1x32,attention_mask:1x32");
  EXPECT_EQ(value(GraphKind::Decoder, kFp32Set, "trt_profile_max_shapes"),
            "fpn_feat_0:1x256x288x288,fpn_feat_1:1x256x144x144,fpn_feat_2:1x256x72x72,fpn_pos_2:1x256x72x72,"
            "text_features:1x32x256,text_mask:1x32,input_boxes:1x1x4,input_boxes_labels:1x1");

  // A cache folder whose name is not valid UTF-8 still gets caches, under the replaced text.
  options.engine_cache_dir = temp.path() / "bad\xff";
  // The raw byte cannot appear in the option text, so the path option ends with a replacement
  // sequence in its place, while the folder itself is still created under its real name.
  EXPECT_EQ(value(GraphKind::Vision, kFp32Set, "trt_engine_cache_path"),
            (temp.path() / "bad").string() + "\xEF\xBF\xBD");
  EXPECT_TRUE(fs::is_directory(options.engine_cache_dir));
}

// Registrations come in priority order, TensorRT before CUDA. The decoder gets TensorRT only when
// the last argument is true, and Cpu and CoreMl get an empty list even then.
TEST(SessionBuilder, RegistrationsByProviderAndPlugin) {
  test::TempDir temp("providers_builder");
  EngineOptions options;
  options.engine_cache_dir = temp.path();
  // The CUDA registration carries only device 0, and it follows every TensorRT one as the
  // fallback.
  const ProviderRegistration cuda{Backend::Cuda, {{"device_id", "0"}}};
  // Built from the same tensorrt_options call, so these expectations test how session_builder
  // composes registrations, not what the options hold.
  auto trt = [&](GraphKind kind) {
    return ProviderRegistration{Backend::TensorRt, tensorrt_options(options, kind, kFp16Set)};
  };
  using R = std::vector<ProviderRegistration>;

  EXPECT_EQ(session_builder(Backend::TensorRt, options, GraphKind::Vision, kFp16Set, false),
            (R{trt(GraphKind::Vision), cuda}));
  EXPECT_EQ(session_builder(Backend::TensorRt, options, GraphKind::Text, kFp16Set, false),
            (R{trt(GraphKind::Text), cuda}));
  EXPECT_EQ(session_builder(Backend::TensorRt, options, GraphKind::Decoder, kFp16Set, false), (R{cuda}));
  EXPECT_EQ(session_builder(Backend::TensorRt, options, GraphKind::Decoder, kFp16Set, true),
            (R{trt(GraphKind::Decoder), cuda}));
  for (GraphKind kind : {GraphKind::Vision, GraphKind::Text, GraphKind::Decoder}) {
    EXPECT_EQ(session_builder(Backend::Cuda, options, kind, kFp16Set, false), (R{cuda}));
    EXPECT_EQ(session_builder(Backend::Cpu, options, kind, kFp32Set, true), R{});
    EXPECT_EQ(session_builder(Backend::CoreMl, options, kind, kFp32Set, true), R{});
  }
}

// threads 0 leaves the intra-op count unset for the runtime to choose. Only the TensorRT plan
// disables graph optimisation. A count past int's range is clamped to its maximum.
TEST(SessionPlan, ThreadsAndOptimisation) {
  EngineOptions options;
  options.threads = 0;
  auto plan = session_plan({Backend::Cpu, options, kFp32Set}, GraphKind::Vision);
  EXPECT_FALSE(plan.intra_op_threads.has_value());
  EXPECT_FALSE(plan.disable_optimization);
  EXPECT_TRUE(plan.providers.empty());
  options.threads = 6;
  plan = session_plan({Backend::Cuda, options, kFp16Set}, GraphKind::Decoder);
  EXPECT_EQ(plan.intra_op_threads, 6);
  EXPECT_FALSE(plan.disable_optimization);
  options.threads = std::size_t{1} << 40;  // saturates instead of wrapping
  // A TensorRT plan builds TensorRT options, which create the cache folder, so it gets a temporary
  // one.
  test::TempDir temp("providers_plan");
  options.engine_cache_dir = temp.path();
  plan = session_plan({Backend::TensorRt, options, kFp16Set}, GraphKind::Vision);
  EXPECT_EQ(plan.intra_op_threads, std::numeric_limits<int>::max());
  EXPECT_TRUE(plan.disable_optimization);
}

// session_config_entries is a fixed pair that turns off spinning in both thread pools. Every plan
// carries it regardless of provider or thread count.
TEST(SessionPlan, RuntimeThreadsNeverSpin) {
  const ProviderOptions no_spinning = {{"session.intra_op.allow_spinning", "0"},
                                       {"session.inter_op.allow_spinning", "0"}};
  EXPECT_EQ(session_config_entries(), no_spinning);
  EngineOptions options;
  test::TempDir temp("providers_spin");
  options.engine_cache_dir = temp.path();
  // Covers two thread counts across four providers, eight plans in all.
  for (std::size_t threads : {std::size_t{0}, std::size_t{4}})
    for (Backend provider : {Backend::Cpu, Backend::Cuda, Backend::TensorRt, Backend::CoreMl}) {
      options.threads = threads;
      const auto plan = session_plan({provider, options, kFp16Set}, GraphKind::Decoder);
      EXPECT_EQ(plan.config_entries, no_spinning) << name_of(provider) << " threads " << threads;
    }

  // The entries reach the runtime's session options, next to the thread count.
  ASSERT_NE(test::test_ort_runtime(), nullptr);
  options.threads = 2;
  // Checking the built Ort::SessionOptions shows that the entries are applied and not only
  // planned.
  Ort::SessionOptions built = session_options_for(session_plan({Backend::Cpu, options, kFp32Set}, GraphKind::Vision));
  for (const auto& [key, value] : no_spinning) {
    ASSERT_TRUE(built.HasConfigEntry(key.c_str())) << key;
    EXPECT_EQ(built.GetConfigEntry(key.c_str()), value) << key;
  }
}

// find_roialign_plugin succeeds only if some listed folder holds a non-folder entry with the
// plugin's name. Folder order does not change the answer, and an empty list finds nothing.
TEST(RoiAlignPlugin, FoundOnlyAsAFileInASearchFolder) {
  test::TempDir temp("providers_plugin");
  const auto a = temp.path() / "a";
  const auto b = temp.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b / "libnvinfer_vc_plugin.so.10");  // a folder does not count
  EXPECT_FALSE(find_roialign_plugin({a, b}));
  EXPECT_FALSE(find_roialign_plugin({}));
  std::ofstream(a / "libnvinfer_vc_plugin.so.10") << "x";
  EXPECT_TRUE(find_roialign_plugin({b, a}));
  // The process answer is computed once and then stays.
  EXPECT_EQ(probe_roialign_plugin(), probe_roialign_plugin());
}

// The vision graph must open under every provider with one input named "images" and four outputs.
// create_session_with_defaults must open the text graph with two inputs.
TEST(CreateSession, OpensStandInGraphsOnEveryHostProvider) {
  ASSERT_NE(test::test_ort_runtime(), nullptr);
  test::TempDir temp("providers_session");
  EngineOptions options;
  options.engine_cache_dir = temp.path();
  options.threads = 1;
  const auto vision = test::stand_in_models_dir() / "vision-encoder.onnx";
  // Registrations that fail here (TensorRT, CUDA) are skipped; the CPU runs the graph.
  for (Backend provider : {Backend::Cpu, Backend::CoreMl, Backend::Cuda, Backend::TensorRt}) {
    auto session = create_session({provider, options, kFp32Set}, vision, GraphKind::Vision);
    // gtest evaluates the streamed error() only when the assertion fails, which is exactly when
    // the expected holds an error.
    ASSERT_TRUE(session.has_value()) << name_of(provider) << ": " << session.error().message();
    ASSERT_EQ(session->GetInputCount(), 1u);
    Ort::AllocatorWithDefaultOptions allocator;
    EXPECT_EQ(std::string(session->GetInputNameAllocated(0, allocator).get()), "images");
    EXPECT_EQ(session->GetOutputCount(), 4u);
  }
  auto plain = create_session_with_defaults({Backend::Cpu, options, kFp32Set},
                                            test::stand_in_models_dir() / "text-encoder.onnx", GraphKind::Text);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(plain->GetInputCount(), 2u);
}

// A file that is not ONNX and a path that does not exist both produce EngineError::Session,
// carrying the exact path and a non-empty message.
TEST(CreateSession, DamagedOrMissingModelIsSessionErrorWithThePath) {
  ASSERT_NE(test::test_ort_runtime(), nullptr);
  EngineOptions options;
  for (const auto& model :
       {test::stand_in_variants_dir() / "not-onnx.onnx", test::stand_in_variants_dir() / "absent.onnx"}) {
    auto session = create_session({Backend::Cpu, options, kFp32Set}, model, GraphKind::Decoder);
    ASSERT_FALSE(session.has_value()) << model;
    ASSERT_TRUE(session.error().is<EngineError::Session>());
    EXPECT_EQ(session.error().as<EngineError::Session>().path, model);
    EXPECT_FALSE(session.error().as<EngineError::Session>().message.empty());
  }
}

// register_providers returns only the providers it registered. A CPU entry is never among them,
// and append_provider answers a CPU request with a message.
TEST(RegisterProviders, SkipsThoseThatFail) {
  ASSERT_NE(test::test_ort_runtime(), nullptr);
  Ort::SessionOptions session_options;
  auto registered = register_providers(session_options, {{Backend::Cpu, {}}});
  EXPECT_TRUE(registered.empty());  // the CPU is never registered: it runs what is left
  auto message = append_provider(session_options, {Backend::Cpu, {}});
  ASSERT_TRUE(message.has_value());
}

}  // namespace
}  // namespace tvx
