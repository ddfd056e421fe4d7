#include "engine/sam3_loader.h"

#include <string>
#include <string_view>
#include <utility>

#include "engine/concepts.h"
#include "engine/prompt_features.h"
#include "engine/text_encoding.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "processing/tail.h"
#include "runtime/graph.h"
#include "runtime/providers.h"

namespace tvx {
namespace {

std::string names_text_model(const ModelFiles& files) { return std::string(files.set.text); }

// With no text encoder to make them afresh, a stored file that cannot be decoded is
// named, so that the user knows what to replace.
EngineError undecodable_stored(const PromptLookup& lookup) {
  return EngineError::Shape{"the stored features in " + path_text(*lookup.undecodable) + " are " +
                            lookup.undecodable_detail +
                            "; encode the prompt again with `tovarenix --encode-prompt`, or add the text encoder"};
}

// Why a concept has no features where no text encoder can make them.
EngineError missing_features(const PromptLookup& lookup, const std::string& phrase, const EngineOptions& options,
                             const ModelFiles& files) {
  if (lookup.undecodable) return undecodable_stored(lookup);
  return EngineError::PromptNotEncodable{phrase, options.models_dir, names_text_model(files)};
}

}  // namespace

EngineResult<void> check_stored_features(const ModelFiles& files, const EngineOptions& options) {
  if (files.text) return {};
  const auto dirs = prompt_dirs(options);
  for (const auto& concept_phrase : split_concepts(options.text_prompt)) {
    const auto lookup = find_prompt_features(dirs, concept_phrase);
    if (!lookup.found) return fail(missing_features(lookup, concept_phrase, options, files));
  }
  return {};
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
    if (!files.text) return fail(missing_features(lookup, phrase, options, files));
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

}  // namespace tvx
