/*
 * Encodes a list of prompt phrases and stores one prompt-feature file per phrase. encode_prompts
 * finds the text encoder and its tokenizer, either from a full model set or from a lone text
 * encoder, and checks for the runtime library. It then runs encode_prompts_worker on a scoped
 * thread with a large stack. The worker builds one session and encodes each value, stopping at the
 * first value that fails or whose features the decoder cannot take. Files are written only after
 * every value has encoded, in value order, and writing stops at the first failure.
 */
#include "engine/prompt_encoding.h"

#include <optional>

#include "engine/dirs.h"
#include "engine/text_encoding.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "runtime/providers.h"

namespace tvx {

// One session serves every value, and the fingerprint is computed once and stamped as text_model
// on each result, so a lookup can later tell files of this encoder from those of another.
EngineResult<std::vector<PromptFeatures>> encode_prompts_worker(const std::filesystem::path& text_encoder,
                                                                const std::filesystem::path& tokenizer,
                                                                Backend provider, const EngineOptions& options,
                                                                const ModelSet& set,
                                                                const std::vector<std::string>& values) {
  auto session = create_session_with_defaults(SessionContext{provider, options, set}, text_encoder, GraphKind::Text);
  if (!session) return fail(session.error());
  const std::string identity = model_fingerprint(text_encoder);
  std::vector<PromptFeatures> encoded;
  encoded.reserve(values.size());
  for (const auto& value : values) {
    auto result = encode_phrase(*session, tokenizer, value);
    if (!result) return fail(result.error());
    // The value is kept exactly as given, so the file name is hashed from the same bytes a lookup
    // for that phrase will hash.
    PromptFeatures features{value, identity, std::move(result->features), std::move(result->mask)};
    // A file the decoder cannot take would break every run that finds it.
    if (!decodable(features))
      return fail(EngineError(
          EngineError::Shape{"for " + quoted_form(value) + " the text encoder made " + undecodable_text(features)}));
    encoded.push_back(std::move(features));
  }
  return encoded;
}

EngineResult<std::vector<std::filesystem::path>> encode_prompts(const EngineOptions& options, Backend provider,
                                                                const std::vector<std::string>& values,
                                                                const std::filesystem::path& target_dir) {
  ModelSet set = model_set_for(options.precision, provider);
  std::filesystem::path text_encoder;
  std::filesystem::path tokenizer;
  // A full model set is tried first. When it cannot be resolved, a text encoder on its own is
  // enough, and the model-set error is reported only if that also fails.
  if (auto files = resolve_model_files(options.models_dir, set, /*require_text=*/true)) {
    text_encoder = *files->text;
    tokenizer = files->tokenizer;
  } else {
    const auto alone = text_encoder_file(options.models_dir, options.precision);
    if (!alone) return fail(files.error());
    text_encoder = *alone;
    // The lone encoder's file name picks the set: a name equal to the FP32 set's text file means
    // FP32, and any other name means FP16. The tokenizer is then expected directly in the models
    // folder.
    set = text_encoder.filename() == kFp32Set.text ? kFp32Set : kFp16Set;
    tokenizer = options.models_dir / kTokenizerFileName;
  }

  // Only the session needs the runtime: missing model files are said first.
  if (auto found = find_onnx_runtime(options.models_dir); !found) return fail(found.error());

  // Filled only by the thread body, so it is still empty if the thread never started or panicked;
  // those outcomes are checked before it is dereferenced.
  std::optional<EngineResult<std::vector<PromptFeatures>>> worker;
  const auto outcome = run_scoped_thread("sam3-encode-prompts", kLargeStackSize, [&] {
    worker.emplace(encode_prompts_worker(text_encoder, tokenizer, provider, options, set, values));
  });
  if (outcome.kind == ThreadOutcome::Kind::NotStarted)
    return fail(EngineError(EngineError::Session{
        text_encoder, "could not start the encoder thread: " + os_error_text(outcome.start_error)}));
  if (outcome.kind == ThreadOutcome::Kind::Panicked)
    return fail(EngineError(EngineError::Session{text_encoder, "the encoder thread panicked"}));
  // The worker's own failure, such as a session error or a shape refusal, passes through
  // unchanged.
  if (!*worker) return fail(worker->error());

  std::vector<std::filesystem::path> written;
  // Because writing starts only after all values have encoded, a failed encoding leaves no new
  // files behind. A failed write names the path that file would have had.
  for (const auto& features : **worker) {
    auto path = write_prompt_file(target_dir, features);
    if (!path)
      return fail(EngineError(EngineError::PromptFileWrite{target_dir / prompt_file_name(features.phrase),
                                                           prompt_file_error_text(path.error())}));
    written.push_back(std::move(*path));
  }
  return written;
}

}  // namespace tvx
