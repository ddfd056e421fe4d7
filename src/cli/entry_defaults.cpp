// The real services behind the program entry.
#include "cli/entry.h"

#include "engine/dirs.h"
#include "engine/vocab.h"
#include "pipeline/encode.h"
#include "pipeline/run.h"
#include "platform/regular_file.h"
#include "platform/text.h"
#include "runtime/sam3_graphs.h"
#include "selfcheck/selfcheck.h"

namespace tvx {

namespace {

// The runtime is looked for as a run looks for it, with the file's folder as the
// models folder; the file then opens as the engine opens its graphs. The answer is
// one line: the fetcher reports it as one.
Result<void, ErrorChain> check_graph_file(const std::filesystem::path& model, GraphKind kind) {
  if (auto found = find_onnx_runtime(model.parent_path()); !found)
    return fail(ErrorChain(one_line_text(found.error().message())));
  // The runtime's own open would wait for ever on a FIFO and read a device without
  // end: only a regular file reaches it. It still opens the file by its path, where
  // it finds tensor data that a large graph keeps beside it.
  if (auto opened = open_regular_file(model); !opened)
    return fail(ErrorChain(one_line_text(EngineError(EngineError::Session{model, opened.error().text()}).message())));
  auto mismatches = model_file_mismatches(model, kind);
  if (!mismatches) return fail(ErrorChain(one_line_text(mismatches.error().message())));
  if (mismatches->empty()) return {};
  std::string reasons;
  for (const auto& m : *mismatches) reasons += (reasons.empty() ? "" : "; ") + m;
  return fail(ErrorChain(path_text(model) + " is not the SAM 3 " + std::string(graph_spec(kind).label) +
                         " this tool expects: " + reasons));
}

// As a run loads it: the vocabulary the prompt check reads, then the default prompt
// encoded as the text encoder is fed.
Result<void, ErrorChain> check_tokenizer_file(const std::filesystem::path& file) {
  auto vocab = load_vocabulary(file);
  if (!vocab) return fail(ErrorChain(one_line_text(vocab.error().message())));
  if (auto encoded = vocab->tokenizer.encode(EngineOptions{}.text_prompt, true); !encoded) {
    return fail(ErrorChain(one_line_text(EngineError(EngineError::Tokenizer{file, encoded.error()}).message())));
  }
  return {};
}

}  // namespace

EntryDeps default_entry_deps() {
  EntryDeps d;
  d.run = [](const RunConfig& config, Progress& progress) { return run(config, progress); };
  d.encode_prompts = [](const EngineOptions& options, const std::vector<std::string>& texts) {
    return run_encode_prompts(options, texts);
  };
  d.selfcheck_report = [](const EngineOptions& options, std::string_view version) {
    return selfcheck_report(options, version);
  };
  d.check_graph = check_graph_file;
  d.check_tokenizer = check_tokenizer_file;
  d.dirs.models_dir = [] { return default_models_dir(); };
  d.dirs.engine_cache_dir = [] { return default_engine_cache_dir(); };
  d.out = &standard_output();
  d.err = &standard_error();
  d.stderr_is_tty = stderr_is_terminal;
  d.clock = [] { return std::chrono::steady_clock::now(); };
  return d;
}

}  // namespace tvx
