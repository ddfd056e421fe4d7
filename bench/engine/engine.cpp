// The engine's own cost per frame on the host path (input copy, fpn extraction and
// rebuild, decoder inputs, output extraction) against the bare session runs on the
// same stand-in graphs, and the time Engine::open takes for null and cpu.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "common/stand_in.h"
#include "engine/sam3.h"
#include "runtime/providers.h"

namespace {

using namespace tvx;

EngineOptions bench_options(Backend backend) {
  // Static, so the folder is made on the first call and reused by every later benchmark in the
  // process.
  static test::TempDir cache("bench_engine");
  ::setenv("ORT_DYLIB_PATH", test::stand_in_ort_library().c_str(), 1);
  EngineOptions o;
  o.models_dir = test::stand_in_models_dir();
  o.engine_cache_dir = cache.path();
  o.backend = backend;
  o.threads = 1;
  return o;
}

// Model-sized input data. Each value is (i % 251) / 125 - 1, so the values repeat every 251
// elements and stay in [-1, 1]: i = 0 gives -1, i = 125 gives 0 and i = 250 gives 1.
std::vector<float> model_input() {
  std::vector<float> data(kModelInputLen);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i % 251) / 125.0f - 1.0f;
  return data;
}

void BM_OpenNull(benchmark::State& state) {
  const auto options = bench_options(Backend::Null);
  // Each engine is dropped at the end of its iteration, so the time includes its teardown as well
  // as the open.
  for (auto _ : state) benchmark::DoNotOptimize(Engine::open(options));
}
BENCHMARK(BM_OpenNull)->Unit(benchmark::kMillisecond);

void BM_OpenCpu(benchmark::State& state) {
  const auto options = bench_options(Backend::Cpu);
  for (auto _ : state) {
    auto engine = Engine::open(options);
    if (!engine) state.SkipWithError(engine.error().message().c_str());
  }
}
BENCHMARK(BM_OpenCpu)->Unit(benchmark::kMillisecond);

void BM_EngineFrame(benchmark::State& state) {
  auto engine = Engine::open(bench_options(Backend::Cpu));
  if (!engine) return state.SkipWithError(engine.error().message().c_str());
  // The input is built once, outside the loop, so only run_frame is timed.
  const FrameInput input = FrameInput::make_resized(model_input(), 0.0, 1920, 1080);
  for (auto _ : state) {
    auto out = engine->run_frame(input);
    if (!out) return state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EngineFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same two graphs, fed tensors that already exist and handing the vision outputs
// straight to the decoder: what a frame costs with no engine around it.
void BM_BareSessions(benchmark::State& state) {
  const auto options = bench_options(Backend::Cpu);
  auto engine = Engine::open(options);  // loads the runtime and stores the prompt features
  if (!engine) return state.SkipWithError(engine.error().message().c_str());
  // The same backend, options and fp32 set, so these sessions load the same graphs the engine
  // uses.
  const SessionContext context{Backend::Cpu, options, kFp32Set};
  auto vision = create_session(context, engine->model_files()->vision, GraphKind::Vision);
  auto decoder = create_session(context, engine->model_files()->decoder, GraphKind::Decoder);
  if (!vision || !decoder) return state.SkipWithError("sessions");
  // The first stored concept supplies the prompt. Its features and mask are copied into local
  // buffers because Ort::Value::CreateTensor takes non-const data pointers.
  const auto& concept_features = engine->ort()->concepts.front();

  auto input = model_input();
  std::vector<float> text = concept_features.features;
  // The mask is widened to one byte per element to back the BOOL tensor of shape 1x32.
  std::vector<std::uint8_t> mask(concept_features.mask.begin(), concept_features.mask.end());
  float boxes[4] = {0, 0, 0, 0};
  std::int64_t labels[1] = {-10};
  const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // Element counts must match the buffers: text is 1*32*256 = 8192 floats, boxes 4 floats and
  // labels 1 value.
  const std::int64_t images_shape[] = {1, 3, 1008, 1008}, text_shape[] = {1, 32, 256}, mask_shape[] = {1, 32},
                     boxes_shape[] = {1, 1, 4}, labels_shape[] = {1, 1};
  const char* vision_in[] = {"images"};
  const char* vision_out[] = {"fpn_feat_0", "fpn_feat_1", "fpn_feat_2", "fpn_pos_2"};
  const char* decoder_in[] = {"fpn_feat_0",    "fpn_feat_1", "fpn_feat_2",  "fpn_pos_2",
                              "text_features", "text_mask",  "input_boxes", "input_boxes_labels"};
  const char* decoder_out[] = {"pred_masks", "pred_logits", "presence_logits"};
  for (auto _ : state) {
    // The tensor wraps the input buffer without copying it. It is made inside the loop, so each
    // iteration pays for the wrapping as the engine does.
    Ort::Value images = Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), images_shape, 4);
    auto fpn = vision->Run(Ort::RunOptions{nullptr}, vision_in, &images, 1, vision_out, 4);
    std::vector<Ort::Value> inputs;
    // The four vision outputs come first, in the order of vision_out. The pushes that follow must
    // keep the order of decoder_in, because inputs are matched to names by position.
    for (auto& v : fpn) inputs.push_back(std::move(v));
    inputs.push_back(Ort::Value::CreateTensor<float>(mem, text.data(), text.size(), text_shape, 3));
    inputs.push_back(
        Ort::Value::CreateTensor(mem, mask.data(), mask.size(), mask_shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL));
    inputs.push_back(Ort::Value::CreateTensor<float>(mem, boxes, 4, boxes_shape, 3));
    inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(mem, labels, 1, labels_shape, 2));
    auto out = decoder->Run(Ort::RunOptions{nullptr}, decoder_in, inputs.data(), inputs.size(), decoder_out, 3);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BareSessions)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
