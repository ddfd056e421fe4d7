#include "engine/sam3.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <string_view>
#include <utility>

#include "engine/concepts.h"
#include "engine/dirs.h"
#include "engine/engine_backend.h"
#include "engine/mlx_sidecar.h"
#include "engine/prompt_features.h"
#include "engine/text_encoding.h"
#include "engine/vocab.h"
#include "platform/clock.h"
#include "platform/saturating.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "processing/postprocess.h"
#include "processing/preprocess.h"
#include "runtime/ort.h"
#include "runtime/providers.h"
#include "runtime/sam3_graphs.h"

namespace tvx {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRequestedExplicitly = "requested explicitly";

// One concept's text features and mask flags, as the decoder takes them.
constexpr auto kTextValues = static_cast<std::size_t>(kTextRows * kTextWidth);
constexpr auto kTextFlags = static_cast<std::size_t>(kTextRows);

// How a row-major array reports a buffer that does not fit its shape.
EngineError array_shape_error(std::size_t got, std::size_t want) {
  return EngineError::Shape{got < want ? "ShapeError/OutOfBounds: out of bounds indexing"
                                       : "ShapeError/IncompatibleShape: incompatible shapes"};
}

const Ort::MemoryInfo& host_memory() {
  static const Ort::MemoryInfo info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  return info;
}

template <class T>
Ort::Value host_tensor(T* data, std::size_t count, std::span<const std::int64_t> shape) {
  return Ort::Value::CreateTensor<T>(host_memory(), data, count, shape.data(), shape.size());
}

Ort::Value bool_tensor(std::uint8_t* data, std::size_t count, std::span<const std::int64_t> shape) {
  return Ort::Value::CreateTensor(host_memory(), data, count, shape.data(), shape.size(),
                                  ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL);
}

// One vision output as the decoder takes it: its dimensions and values, read where
// the runtime left them. The vision outputs live until the frame's last decoder pass,
// so no frame copies its ~116 MB of features.
struct HostView {
  std::vector<std::int64_t> dims;
  float* values;
  std::size_t count;
};

HostView view_of(Ort::Value& value) {
  const auto info = value.GetTensorTypeAndShapeInfo();
  return {info.GetShape(), value.GetTensorMutableData<float>(), info.GetElementCount()};
}

// The copy lands in `reuse` when it has room for `room_for` tensors of this size, else in
// a fresh buffer with that room, so the tensors appended after it never move it.
std::vector<float> copy_floats(const Ort::Value& value, std::vector<float> reuse = {}, std::size_t room_for = 1) {
  const std::size_t count = value.GetTensorTypeAndShapeInfo().GetElementCount();
  const float* data = const_cast<Ort::Value&>(value).GetTensorMutableData<float>();
  const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(mul_sat(count, room_for), SIZE_MAX));
  if (reuse.capacity() < room) {
    reuse = std::vector<float>();
    reuse.reserve(room);
  }
  reuse.assign(data, data + count);  // within the capacity: nothing to fill, nothing moved
  return reuse;
}

std::string names_text_model(const ModelFiles& files) { return std::string(files.set.text); }

// With no text encoder to make them afresh, a stored file that cannot be decoded is
// named, so that the user knows what to replace.
EngineError undecodable_stored(const PromptLookup& lookup) {
  return EngineError::Shape{"the stored features in " + path_text(*lookup.undecodable) + " are " +
                            lookup.undecodable_detail +
                            "; encode the prompt again with `tovarenix --encode-prompt`, or add the text encoder"};
}

}  // namespace

Engine::Engine() = default;
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;
Engine::~Engine() = default;

// ---- opening ---------------------------------------------------------------

EngineResult<Engine> Engine::open(EngineOptions options) { return open_with(std::move(options), std::nullopt); }

EngineResult<Engine> Engine::open_on_device(EngineOptions options, DeviceProfile device) {
  return open_with(std::move(options), std::move(device));
}

namespace {

// An opened backend and what the engine tells of it.
struct OpenedBackend {
  std::unique_ptr<EngineBackend> impl;
  Backend backend = Backend::Null;
  std::string reason = kRequestedExplicitly;
  std::optional<ModelFiles> model_files;
  bool features_from_storage = true;
  bool new_features_stored = true;
};

OpenedBackend open_null() {
  OpenedBackend opened;
  opened.impl = null_backend();
  return opened;
}

EngineResult<OpenedBackend> open_mlx(const EngineOptions& options) {
  const auto concepts = split_concepts(options.text_prompt);
  if (concepts.size() >= 2)
    return fail(EngineError(EngineError::CompoundPromptUnsupported{options.text_prompt, concepts.size(),
                                                                   std::string(name_of(Backend::Mlx))}));
  auto sidecar = MlxSidecar::spawn(mlx_sidecar_env(mlx_scripts_dir(), mlx_resolution(), options.text_prompt));
  if (!sidecar) return fail(sidecar.error());
  OpenedBackend opened;
  opened.impl = mlx_backend(std::move(*sidecar));
  opened.backend = Backend::Mlx;
  opened.features_from_storage = false;
  return opened;
}

EngineResult<OpenedBackend> open_ort(const EngineOptions& options, std::optional<DeviceProfile> device) {
  if (auto found = find_onnx_runtime(options.models_dir); !found) return fail(found.error());
  auto choice = resolve_backend(options.backend);
  if (!choice) return fail(choice.error());
  const ModelSet set = model_set_for(options.precision, choice->provider);
  auto files = resolve_model_files(options.models_dir, set, /*require_text=*/false);
  if (!files) return fail(files.error());

  if (!files->text) {
    const auto dirs = prompt_dirs(options);
    for (const auto& concept_phrase : split_concepts(options.text_prompt)) {
      const auto lookup = find_prompt_features(dirs, concept_phrase);
      if (lookup.found) continue;
      if (lookup.undecodable) return fail(undecodable_stored(lookup));
      return fail(
          EngineError(EngineError::PromptNotEncodable{concept_phrase, options.models_dir, names_text_model(*files)}));
    }
  }

  if (!device) device = bound_device_for(choice->provider);
  auto state = spawn_loader(*files, options, choice->provider, std::move(device));
  if (!state) return fail(state.error());
  OpenedBackend opened;
  opened.features_from_storage = state->features_from_storage;
  opened.new_features_stored = state->new_features_stored;
  opened.impl = ort_backend(std::move(*state));
  opened.backend = choice->provider;
  opened.reason = std::move(choice->reason);
  opened.model_files = std::move(*files);
  return opened;
}

}  // namespace

EngineResult<Engine> Engine::open_with(EngineOptions options, std::optional<DeviceProfile> device) {
  if (auto checked = check_prompt_vocabulary(options); !checked) return fail(checked.error());

  auto opened = [&]() -> EngineResult<OpenedBackend> {
    if (options.backend == Backend::Null) return open_null();
    if (options.backend == Backend::Mlx) return open_mlx(options);
    return open_ort(options, std::move(device));
  }();
  if (!opened) return fail(std::move(opened.error()));
  Engine engine;
  engine.impl_ = std::move(opened->impl);
  engine.reason_ = std::move(opened->reason);
  engine.backend_ = opened->backend;
  engine.options_ = std::move(options);
  engine.model_files_ = std::move(opened->model_files);
  engine.features_from_storage_ = opened->features_from_storage;
  engine.new_features_stored_ = opened->new_features_stored;
  return engine;
}

std::optional<DeviceProfile> bound_device_for(Backend provider) {
  if (provider == Backend::TensorRt || provider == Backend::Cuda) return cuda_device_profile();
  return std::nullopt;
}

EngineResult<OrtState> spawn_loader(const ModelFiles& files, const EngineOptions& options, Backend provider,
                                    std::optional<DeviceProfile> device) {
  std::optional<EngineResult<OrtState>> result;
  const auto outcome = run_scoped_thread("sam3-load", kLargeStackSize,
                                         [&] { result.emplace(loader_thread_main(files, options, provider, device)); });
  switch (outcome.kind) {
    case ThreadOutcome::Kind::NotStarted:
      return fail(EngineError(EngineError::Session{
          files.vision, "could not start the loader thread: " + os_error_text(outcome.start_error)}));
    case ThreadOutcome::Kind::Panicked:
      return fail(EngineError(EngineError::Session{files.vision, "the loader thread panicked"}));
    case ThreadOutcome::Kind::Finished: break;
  }
  return std::move(*result);
}

EngineResult<OrtState> loader_thread_main(const ModelFiles& files, const EngineOptions& options, Backend provider,
                                          const std::optional<DeviceProfile>& device) {
  const std::optional<std::string> identity =
      files.text ? std::optional<std::string>(model_fingerprint(*files.text)) : std::nullopt;
  const auto dirs = prompt_dirs(options);
  const SessionContext context{provider, options, files.set};

  OrtState state;
  state.features_from_storage = true;
  std::optional<Ort::Session> text_session;
  for (const auto& phrase : split_concepts(options.text_prompt)) {
    auto lookup =
        identity ? find_prompt_features(dirs, phrase, std::string_view(*identity)) : find_prompt_features(dirs, phrase);
    if (lookup.found) {
      state.concepts.push_back({phrase, std::move(lookup.found->features), std::move(lookup.found->mask)});
      continue;
    }
    if (!files.text) {
      if (lookup.undecodable) return fail(undecodable_stored(lookup));
      return fail(EngineError(EngineError::PromptNotEncodable{phrase, options.models_dir, names_text_model(files)}));
    }
    if (!text_session) {
      auto session = create_session(context, *files.text, GraphKind::Text);
      if (!session) return fail(session.error());
      text_session.emplace(std::move(*session));
    }
    auto encoded = encode_phrase(*text_session, files.tokenizer, phrase);
    if (!encoded) return fail(encoded.error());
    PromptFeatures features{phrase, *identity, std::move(encoded->features), std::move(encoded->mask)};
    // A cache that cannot be written only costs encoding again next time, but the
    // banner must not promise that. Features the decoder cannot take are not stored:
    // this run fails at its first frame, and a stored copy would fail every later one too.
    const bool stored =
        decodable(features) && write_prompt_file(options.engine_cache_dir / "prompts", features).has_value();
    if (!stored) state.new_features_stored = false;
    state.concepts.push_back({phrase, std::move(features.features), std::move(features.mask)});
    state.features_from_storage = false;
  }
  text_session.reset();

  if (state.concepts.empty())
    return fail(
        EngineError(EngineError::PromptNotEncodable{options.text_prompt, options.models_dir, names_text_model(files)}));

  auto vision = create_session(context, files.vision, GraphKind::Vision);
  if (!vision) return fail(vision.error());
  auto decoder = create_session(context, files.decoder, GraphKind::Decoder);
  if (!decoder) return fail(decoder.error());
  state.frame_path = FramePath::Unbound;
  state.vision.emplace(std::move(*vision));
  state.decoder.emplace(std::move(*decoder));
  state.post_process = options.post_process;
  state.device_resize = false;

  // On a GPU the candidates never leave the device: the post-process tail reduces
  // them there and the sessions are bound to buffers that stay for the engine's life.
  if (device) {
    state.device = *device;
    auto memory = [&]() -> EngineResult<Ort::MemoryInfo> {
      try {
        return device_memory(*device);
      } catch (const std::exception& e) {
        return fail(graph_error(kPostprocessTailName, e.what()));
      }
    }();
    if (!memory) return fail(memory.error());
    auto tail = build_postprocess_tail(device->graph_providers, *memory, options.post_process.threshold);
    if (!tail) return fail(tail.error());
    state.tail.emplace(std::move(*tail));
    if (auto bound = bind_sessions(state, files.vision); !bound) return fail(bound.error());
    state.device_resize = true;
  }
  return state;
}

// ---- frames ----------------------------------------------------------------

bool Engine::resizes_on_device() const { return impl_->resizes_on_device(); }
const MlxSidecar* Engine::mlx() const { return impl_->mlx(); }
const OrtState* Engine::ort() const { return impl_->ort(); }

EngineResult<std::optional<FrameOutput>> Engine::run_frame(const FrameInput& input) {
  auto output = impl_->run_frame(input);
  if (output && *output) totals_.add((*output)->stats());
  return output;
}

void Engine::reuse_masks(std::vector<float>&& masks) { impl_->reuse_masks(std::move(masks)); }

EngineResult<Matte> Engine::run_benchmark_frame(std::uint32_t width, std::uint32_t height,
                                                std::span<const std::uint8_t> rgb) {
  const std::uint64_t want = std::uint64_t{width} * height * 3;
  if (rgb.size() != want) return fail(EngineError(EngineError::FrameSize{width, height, rgb.size(), want}));
  auto output = impl_->run_rgb_frame(width, height, rgb);
  if (!output) return fail(output.error());
  if (!*output) return Matte{std::vector<std::uint8_t>(std::size_t{width} * height, 128), width, height};

  const auto t = Clock::now();
  auto matte = postprocess_to_matte(**output, options_.post_process, width, height);
  const double q = seconds_since(t);
  if (!matte) return fail(matte.error());
  FrameStats stats = (*output)->stats();
  stats.stages.postprocess_s = q;
  totals_.add(stats);
  return std::move(*matte);
}

EngineResult<DecoderOutputs> extract_decoder_outputs(std::vector<Ort::Value>& outputs,
                                                     const std::vector<std::string>& names, std::vector<float> reuse,
                                                     std::size_t passes) {
  const Ort::Value* masks = nullptr;
  const Ort::Value* logits = nullptr;
  const Ort::Value* presence = nullptr;
  for (std::size_t i = 0; i < names.size() && i < outputs.size(); ++i) {
    if (names[i] == "pred_masks") masks = &outputs[i];
    if (names[i] == "pred_logits") logits = &outputs[i];
    if (names[i] == "presence_logits") presence = &outputs[i];
  }
  if (!masks || !logits || !presence)
    return fail(EngineError(EngineError::Inference{"the decoder did not return its mask outputs"}));
  try {
    const auto dims = masks->GetTensorTypeAndShapeInfo().GetShape();
    DecoderOutputs out;
    out.masks = copy_floats(*masks, std::move(reuse), passes);
    out.logits = copy_floats(*logits);
    out.presence = copy_floats(*presence);
    if (dims.size() != 4) return fail(EngineError(EngineError::Shape{"pred_masks has shape " + dims_text(dims)}));
    out.grid_h = static_cast<std::uint64_t>(dims[2]);
    out.grid_w = static_cast<std::uint64_t>(dims[3]);
    out.bytes = 4 * (out.masks.size() + out.logits.size() + out.presence.size());
    out.copied_bytes = out.bytes;
    // The writer reads one plane per logit: a decoder that disagrees with itself must
    // stop here, not read past the mask buffer later.
    const std::uint64_t plane = out.grid_h * out.grid_w;
    if (out.masks.size() != plane * out.logits.size())
      return fail(
          EngineError(EngineError::Shape{"pred_masks holds " + std::to_string(plane ? out.masks.size() / plane : 0) +
                                         " planes of " + std::to_string(out.grid_h) + "x" + std::to_string(out.grid_w) +
                                         " for " + std::to_string(out.logits.size()) + " pred_logits"}));
    return out;
  } catch (const std::exception& e) {
    return fail(engine_error_from_ort(e));
  }
}

namespace {

// Appends `from` to `to`, returning the bytes copied: a growth past the capacity also
// copies what `to` already held into its new buffer.
std::uint64_t append_floats(std::vector<float>& to, std::span<const float> from) {
  const std::size_t moved = to.capacity() - to.size() < from.size() ? to.size() : 0;
  to.insert(to.end(), from.begin(), from.end());
  return 4 * std::uint64_t{moved + from.size()};
}

}  // namespace

EngineResult<void> union_concept_outputs(DecoderOutputs& acc, DecoderOutputs pass, std::size_t concepts_before) {
  if (concepts_before == 0) {
    acc.grid_h = pass.grid_h;
    acc.grid_w = pass.grid_w;
  } else if (pass.grid_h != acc.grid_h || pass.grid_w != acc.grid_w) {
    return fail(EngineError(EngineError::Shape{"one phrase decoded to a " + std::to_string(acc.grid_h) + "x" +
                                               std::to_string(acc.grid_w) + " mask grid and another to " +
                                               std::to_string(pass.grid_h) + "x" + std::to_string(pass.grid_w)}));
  }
  if (pass.presence.size() != 1)
    return fail(EngineError(EngineError::Shape{"presence_logits has " + std::to_string(pass.presence.size()) +
                                               " entries, and one phrase's pass produces one"}));
  // Instances are paired with their concept by position (n = logits / concepts), so
  // every concept must bring the same number.
  if (concepts_before > 0) {
    const std::size_t n = acc.logits.size() / concepts_before;
    if (pass.logits.size() != n)
      return fail(EngineError(EngineError::Shape{"one phrase decoded to " + std::to_string(n) +
                                                 " instances and another to " + std::to_string(pass.logits.size())}));
  }
  std::uint64_t appended = 0;
  if (concepts_before == 0) {
    acc.masks = std::move(pass.masks);  // the first pass's buffer is the frame's
  } else {
    appended += append_floats(acc.masks, pass.masks);
  }
  appended += append_floats(acc.logits, pass.logits);
  appended += append_floats(acc.presence, std::span<const float>(pass.presence).first(1));
  acc.bytes += pass.bytes;
  acc.copied_bytes += pass.copied_bytes + appended;
  return {};
}

namespace {

EngineResult<std::vector<float>> model_input(const FrameInput& input) {
  if (input.kind == FrameInput::Kind::Resized) return input.resized;
  const std::uint64_t want = std::uint64_t{input.width} * input.height * 3;
  if (input.width == 0 || input.height == 0 || input.pixels.size() != want)
    return fail(EngineError(EngineError::FrameSize{input.width, input.height, input.pixels.size(), want}));
  return preprocess_frame(input.width, input.height, input.pixels, kModelSide);
}

}  // namespace

// ---- the bound path --------------------------------------------------------

namespace {

constexpr const char* kHeadFallbackNote = " \u2014 falling back to the CPU resize, which is correct but not hidden";

// The head writes the model input through its own binding: the buffer must be the
// f32 model input itself, nothing the head's output could not be written into.
bool head_may_write(const Ort::Value& buffer) {
  try {
    if (!buffer.IsTensor()) return false;
    const auto info = buffer.GetTensorTypeAndShapeInfo();
    const std::vector<std::int64_t> want(std::begin(kImagesShape), std::end(kImagesShape));
    return info.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT && info.GetShape() == want;
  } catch (const std::exception&) {
    return false;
  }
}

DeviceBindings& bound(OrtState& state) {
  if (!state.bindings || !state.device) bound_path_invariant_broken("bound path implies a vision binding");
  return *state.bindings;
}

const Ort::Value* output_named(const std::vector<Ort::Value>& values, const std::vector<std::string>& names,
                               std::string_view name) {
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i)
    if (names[i] == name) return &values[i];
  return nullptr;
}

// Makes sure a head for this frame size exists, unless resizing on the device is off.
// A head that cannot be built turns it off for good; the frame goes on on the host.
EngineResult<void> ensure_head(OrtState& state, std::uint32_t width, std::uint32_t height) {
  if (state.head && state.head->width == width && state.head->height == height) return {};
  if (!state.input_buffer) bound_path_invariant_broken("the bound path is only taken when the input buffer exists");
  if (!head_may_write(*state.input_buffer))
    return fail(EngineError(EngineError::Inference{"the input buffer cannot be shared with the head"}));
  state.head.reset();
  auto head = build_preprocess_head(state.device->graph_providers, width, height, state.input_buffer);
  if (!head) {
    state.device_resize = false;
    state.head_fallback = head.error().message() + kHeadFallbackNote;
    return {};
  }
  state.head.emplace(std::move(*head));
  ++state.head_builds;
  return {};
}

// Puts the frame's model input into the shared input buffer; returns the bytes placed.
EngineResult<std::uint64_t> bound_model_input(OrtState& state, DeviceBindings& b, const FrameInput& input) {
  if (input.kind == FrameInput::Kind::Resized) {
    if (auto r = copy_into_bound_input(*b.copy, state.input_buffer, input.resized); !r) return fail(r.error());
    return std::uint64_t{4} * input.resized.size();
  }
  // A frame without pixels cannot tell anything about the head: refuse the frame,
  // not resizing on the device for the rest of the run.
  if (input.width == 0 || input.height == 0)
    return fail(EngineError(EngineError::FrameSize{input.width, input.height, input.pixels.size(),
                                                   std::uint64_t{input.width} * input.height * 3}));
  if (state.device_resize) {
    if (auto r = ensure_head(state, input.width, input.height); !r) return fail(r.error());
    if (state.device_resize) {
      if (auto r = run_preprocess_head(*state.head, input.width, input.height, input.pixels); !r)
        return fail(r.error());
      return input.pixels.size();
    }
  }
  auto resized = preprocess_frame(input.width, input.height, input.pixels, kModelSide);
  if (!resized) return fail(resized.error());
  if (auto r = copy_into_bound_input(*b.copy, state.input_buffer, *resized); !r) return fail(r.error());
  return std::uint64_t{4} * kModelInputLen;
}

// One concept's matte from the decoder's bound outputs: tail, then the plate graph
// (reused while grid, plate, gain and edge filter stay the same). The plate's copy out
// of the runtime's buffer is booked in `transfer`.
EngineResult<std::vector<std::uint8_t>> concept_matte(OrtState& state, DeviceBindings& b, const FrameInput& input,
                                                      TransferStats& transfer) {
  if (!state.tail) bound_path_invariant_broken("bound path implies a post-process tail");
  const auto outputs = b.decoder->GetOutputValues();
  const auto names = b.decoder->GetOutputNames();
  auto best = run_postprocess_tail(*state.tail, outputs, names);
  if (!best) return fail(best.error());
  const auto dims = best->GetTensorTypeAndShapeInfo().GetShape();
  if (dims.size() != 4) return fail(EngineError(EngineError::Shape{"the reduced mask has shape " + dims_text(dims)}));
  const auto grid_h = static_cast<std::size_t>(dims[2]);
  const auto grid_w = static_cast<std::size_t>(dims[3]);
  if (!state.plate || !state.plate->fits(grid_h, grid_w, input.width, input.height, state.post_process)) {
    state.plate.reset();
    auto plate = build_matte_to_plate(state.device->graph_providers, grid_h, grid_w, input.width, input.height,
                                      state.post_process);
    if (!plate) return fail(plate.error());
    state.plate.emplace(std::move(*plate));
    ++state.plate_builds;
  }
  auto bytes = run_matte_to_plate(*state.plate, *best, transfer.host_copy_s);
  if (bytes) transfer.host_copy_bytes += bytes->size();
  return bytes;
}

EngineResult<FrameOutput> run_bound_frame(OrtState& state, const FrameInput& input) {
  const auto t0 = Clock::now();
  FrameOutput out;
  out.stages.preprocess_s = input.preprocess_s;
  DeviceBindings& b = bound(state);
  try {
    auto placed = bound_model_input(state, b, input);
    if (!placed) return fail(placed.error());
    out.transfer.input_bytes = *placed;
    out.transfer.input_copy_s = seconds_since(t0);

    const auto tv = Clock::now();
    if (!b.vision) bound_path_invariant_broken("bound path implies a vision binding");
    state.vision->Run(Ort::RunOptions{nullptr}, *b.vision);
    const auto features = b.vision->GetOutputValues();
    const auto feature_names = b.vision->GetOutputNames();
    out.transfer.vision_run_s = seconds_since(tv);
    out.stages.vision_s = seconds_since(t0);

    const auto tx = Clock::now();
    if (!b.decoder) bound_path_invariant_broken("bound path implies a decoder binding");
    for (const char* name : kFpnNames) {
      const Ort::Value* value = output_named(features, feature_names, name);
      if (value == nullptr)
        return fail(EngineError(EngineError::Inference{std::string("the vision encoder did not return ") + name}));
      b.decoder->BindInput(name, *value);
      out.transfer.fpn_bytes += 4 * value->GetTensorTypeAndShapeInfo().GetElementCount();
    }
    out.transfer.fpn_rebuild_s = seconds_since(tx);

    std::vector<std::uint8_t> matte;
    bool first = true;
    const bool several = state.concepts.size() >= 2;
    for (const auto& concept_features : state.concepts) {
      if (several) {
        if (!b.text_features || !b.text_mask) bound_path_invariant_broken("bound path implies decoder inputs");
        if (auto r = copy_concept_text(*b.copy, *b.text_features, *b.text_mask, concept_features.features,
                                       concept_features.mask);
            !r)
          return fail(r.error());
      }
      const auto trun = Clock::now();
      state.decoder->Run(Ort::RunOptions{nullptr}, *b.decoder);
      out.transfer.decoder_run_s += seconds_since(trun);

      const auto tm = Clock::now();
      auto bytes = concept_matte(state, b, input, out.transfer);
      if (!bytes) return fail(bytes.error());
      if (first) {
        matte = std::move(*bytes);
        first = false;
      } else {
        if (bytes->size() != matte.size())
          return fail(EngineError(EngineError::Shape{"the concept " + concept_features.phrase + " produced " +
                                                     std::to_string(bytes->size()) + " pixels against " +
                                                     std::to_string(matte.size()) + " for the concepts before it"}));
        for (std::size_t i = 0; i < matte.size(); ++i) matte[i] = std::max(matte[i], (*bytes)[i]);
      }
      out.transfer.masks_copy_s += seconds_since(tm);
    }
    out.transfer.mask_bytes = matte.size();
    out.device_matte = Matte{std::move(matte), input.width, input.height};
    out.stages.decode_s = seconds_since(tx);
    return out;
  } catch (const std::exception& e) {
    return fail(engine_error_from_ort(e));
  }
}

}  // namespace

EngineResult<FrameOutput> run_frame_ort(OrtState& state, const FrameInput& input) {
  if (state.frame_path == FramePath::Bound) return run_bound_frame(state, input);
  const auto t0 = Clock::now();
  FrameOutput out;
  out.stages.preprocess_s = input.preprocess_s;
  // A Resized input is wrapped where it lies: the runtime only reads its inputs, and
  // copying 12 MB per frame was most of the engine's own cost.
  std::vector<float> resized_here;
  const std::vector<float>* data = &input.resized;
  if (input.kind == FrameInput::Kind::Pixels) {
    auto made = model_input(input);
    if (!made) return fail(made.error());
    resized_here = std::move(*made);
    data = &resized_here;
  }
  if (data->size() != kModelInputLen) return fail(array_shape_error(data->size(), kModelInputLen));

  try {
    Ort::Value images = host_tensor(const_cast<float*>(data->data()), data->size(), kImagesShape);
    out.transfer.input_bytes = 4 * kModelInputLen;
    out.transfer.input_in_place = true;
    out.transfer.input_copy_s = seconds_since(t0);

    const char* images_name = "images";
    const auto tv = Clock::now();
    auto vision =
        state.vision->Run(Ort::RunOptions{nullptr}, &images_name, &images, 1, kFpnNames.data(), kFpnNames.size());
    out.transfer.vision_run_s = seconds_since(tv);

    const auto tx = Clock::now();
    std::vector<HostView> fpn;
    for (auto& value : vision) {
      fpn.push_back(view_of(value));
      out.transfer.fpn_bytes += 4 * fpn.back().count;
    }
    out.transfer.fpn_extract_s = seconds_since(tx);
    out.stages.vision_s = seconds_since(t0);

    const auto td = Clock::now();
    DecoderOutputs acc;
    const std::vector<std::string> output_names(kDecoderReadNames.begin(), kDecoderReadNames.end());
    for (std::size_t c = 0; c < state.concepts.size(); ++c) {
      const auto& concept_features = state.concepts[c];
      if (concept_features.features.size() != kTextValues)
        return fail(array_shape_error(concept_features.features.size(), kTextValues));
      if (concept_features.mask.size() != kTextFlags)
        return fail(array_shape_error(concept_features.mask.size(), kTextFlags));
      const auto tc = Clock::now();
      std::vector<float> text = concept_features.features;
      std::vector<std::uint8_t> mask(concept_features.mask.begin(), concept_features.mask.end());
      out.transfer.host_copy_bytes += 4 * text.size() + mask.size();
      out.transfer.host_copy_s += seconds_since(tc);
      float boxes[4] = {0, 0, 0, 0};
      std::int64_t labels[1] = {-10};

      const auto tr = Clock::now();
      std::vector<Ort::Value> inputs;
      inputs.reserve(8);
      for (const auto& t : fpn) inputs.push_back(host_tensor(t.values, t.count, t.dims));
      out.transfer.fpn_rebuild_s += seconds_since(tr);
      inputs.push_back(host_tensor(text.data(), text.size(), kTextFeaturesShape));
      inputs.push_back(bool_tensor(mask.data(), mask.size(), kTextMaskShape));
      inputs.push_back(host_tensor(boxes, 4, kInputBoxesShape));
      inputs.push_back(host_tensor(labels, 1, kInputBoxesLabelsShape));

      const auto trun = Clock::now();
      auto decoded = state.decoder->Run(Ort::RunOptions{nullptr}, kDecoderInputNames.data(), inputs.data(),
                                        inputs.size(), kDecoderReadNames.data(), kDecoderReadNames.size());
      out.transfer.decoder_run_s += seconds_since(trun);

      const auto tm = Clock::now();
      // The first pass's buffers are the frame's: made with room for every concept's.
      auto pass = extract_decoder_outputs(decoded, output_names,
                                          c == 0 ? std::exchange(state.spare_masks, {}) : std::vector<float>{},
                                          c == 0 ? state.concepts.size() : 1);
      if (!pass) return fail(pass.error());
      if (c == 0) {
        acc.logits.reserve(pass->logits.size() * state.concepts.size());
        acc.presence.reserve(state.concepts.size());
      }
      if (auto united = union_concept_outputs(acc, std::move(*pass), c); !united) return fail(united.error());
      const double copying = seconds_since(tm);
      out.transfer.masks_copy_s += copying;
      out.transfer.host_copy_s += copying;
    }
    out.mask_logits = std::move(acc.masks);
    out.instance_logits = std::move(acc.logits);
    out.presence_logits = std::move(acc.presence);
    out.grid_h = acc.grid_h;
    out.grid_w = acc.grid_w;
    out.transfer.mask_bytes = acc.bytes;
    out.transfer.host_copy_bytes += acc.copied_bytes;
    out.stages.decode_s = seconds_since(td);
    return out;
  } catch (const std::exception& e) {
    return fail(engine_error_from_ort(e));
  }
}

}  // namespace tvx
