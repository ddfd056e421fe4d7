/*
 * Runs the program's four modes. run_main picks a mode from the raw arguments. Each mode parses
 * its own record with parse_record, fills in the model and engine-cache folders through
 * with_folders, and calls its service from EntryDeps. It then writes either its product to
 * standard output or one error_line to standard error. A service error exits 1; a tool mode that
 * succeeds exits with finish_product's answer, and a successful run exits 0.
 */
#include "cli/entry.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "cli/check_graph.h"
#include "io/frame.h"
#include "platform/text.h"

namespace tvx {

namespace {

// Where a mode's product is its standard output (help, version, the self-check's
// report, the encoded prompts' list, the graph check's answer), output lost on a full
// disk or a failing device fails the mode, as standard tools do. A reader that went away (EPIPE) took what it
// wanted, as `| head` does. 0 or 1.
int finish_product(const EntryDeps& deps) {
  // finish returns an errno value, 0 on success. EPIPE maps to 0; for example ENOSPC maps to 1
  // with a "standard output" message.
  const int error = deps.out->finish();
  if (error == 0 || error == EPIPE) return 0;
  deps.err->write(error_line(ErrorChain(OsError::from_errno(error)).context("standard output")));
  deps.err->flush();
  return 1;
}

// Parses with `command` and reads the record; a usage error, help or version is
// printed and its exit status returned instead.
template <class Record>
Result<Record, int> parse_record(const args::Command& command, std::span<const std::string> argv,
                                 const EntryDeps& deps) {
  // A failed parse also covers help and version, for which print_error returns 0.
  auto matches = command.try_parse(argv);
  if (!matches) {
    const int code = args::print_error(matches.error(), *deps.out, *deps.err);
    // Help or version that could not be written out still exits 1, through finish_product.
    return fail(code == 0 ? finish_product(deps) : code);
  }
  // from_matches moves fields out of the matches, so they are read only once.
  auto record = Record::from_matches(*matches);
  if (!record) {
    // Errors found while reading the record are rendered against the record's own command, so the
    // usage text matches the mode.
    return fail(args::print_error(Record::format_error(std::move(record.error())), *deps.out, *deps.err));
  }
  return std::move(*record);
}

std::filesystem::path resolve(const std::optional<std::filesystem::path>& given,
                              const std::function<std::filesystem::path()>& fallback) {
  // The fallback is called only when the option was absent, so a default folder is never computed
  // needlessly.
  return given ? *given : fallback();
}

// The folders an option left out are computed only then.
template <class Record>
EngineOptions with_folders(EngineOptions options, const Record& cli, const DirDefaults& dirs) {
  options.models_dir = resolve(cli.models, dirs.models_dir);
  options.engine_cache_dir = resolve(cli.enginecache, dirs.engine_cache_dir);
  return options;
}

}  // namespace

Mode choose_mode(std::span<const std::string> argv) {
  const auto has = [&](std::string_view word) { return std::find(argv.begin(), argv.end(), word) != argv.end(); };
  // The order of the checks sets the priority: arguments holding both --selfcheck and
  // --encode-prompt give a self-check.
  if (has("--selfcheck")) return Mode::SelfCheck;
  if (has("--encode-prompt")) return Mode::EncodePrompt;
  if (has("--check-graph")) return Mode::CheckGraph;
  return Mode::Run;
}

std::uint8_t verbosity_level(std::uint8_t verbose, bool quiet) {
  if (quiet) return 0;
  // verbose 0 gives 1 and verbose 5 gives 1 + min(5, 2) = 3; quiet overrides any count.
  return static_cast<std::uint8_t>(1 + std::min<std::uint8_t>(verbose, 2));
}

RunConfig run_config_from(const Cli& cli, const DirDefaults& dirs) {
  RunConfig c = cli.config;
  c.engine = with_folders(std::move(c.engine), cli, dirs);
  return c;
}

EngineOptions selfcheck_options(const SelfCheckCli& cli, const DirDefaults& dirs) {
  EngineOptions o = with_folders(cli.engine, cli, dirs);
  o.allow_unknown_words = true;
  return o;
}

EngineOptions encode_prompt_options(const EncodePromptCli& cli, const DirDefaults& dirs) {
  EngineOptions o = with_folders(cli.engine, cli, dirs);
  o.allow_unknown_words = true;
  // The header text_prompt takes only the first prompt; an empty list yields an empty string
  // rather than a failed access.
  o.text_prompt = cli.encode_prompt.empty() ? std::string() : cli.encode_prompt.front();
  return o;
}

std::string error_line(const ErrorChain& error) { return "tovarenix: " + error.to_string() + "\n"; }

int run_main(std::span<const std::string> argv, const EntryDeps& deps) {
  switch (choose_mode(argv)) {
    case Mode::SelfCheck: return selfcheck_mode(argv, deps);
    case Mode::EncodePrompt: return encode_prompt_mode(argv, deps);
    case Mode::CheckGraph: return check_graph_mode(argv, deps);
    case Mode::Run: break;
  }
  return run_mode(argv, deps);
}

int run_mode(std::span<const std::string> argv, const EntryDeps& deps) {
  auto cli = parse_record<Cli>(Cli::command(), argv, deps);
  if (!cli) return cli.error();
  // The reporter is built only after a successful parse, so usage errors never pass through it.
  ConsoleProgress reporter(verbosity_level(cli->verbose, cli->quiet), *deps.out, *deps.err, deps.stderr_is_tty(),
                           deps.clock);
  const RunConfig config = run_config_from(*cli, deps.dirs);
  auto result = deps.run(config, reporter);
  if (!result) {
    // Straight to the stream, not through the reporter: a live line stays as it is.
    deps.err->write(error_line(result.error()));
    deps.err->flush();
    return 1;
  }
  return 0;
}

int selfcheck_mode(std::span<const std::string> argv, const EntryDeps& deps) {
  auto cli = parse_record<SelfCheckCli>(SelfCheckCli::command(), argv, deps);
  if (!cli) return cli.error();
  const EngineOptions options = selfcheck_options(*cli, deps.dirs);
  if (!deps.selfcheck_report) {
    deps.err->write(error_line(ErrorChain("the self-check is not part of this build")));
    deps.err->flush();
    return 1;
  }
  deps.out->write(deps.selfcheck_report(options, kVersion));
  return finish_product(deps);
}

int encode_prompt_mode(std::span<const std::string> argv, const EntryDeps& deps) {
  auto cli = parse_record<EncodePromptCli>(EncodePromptCli::command(), argv, deps);
  if (!cli) return cli.error();
  const EngineOptions options = encode_prompt_options(*cli, deps.dirs);
  auto written = deps.encode_prompts(options, cli->encode_prompt);
  if (!written) {
    deps.err->write(error_line(written.error()));
    deps.err->flush();
    return 1;
  }
  std::string text;
  // If the service returns a different number of paths than there are prompts, only the paired
  // entries are listed, while the count line reports written->size().
  const std::size_t lines = std::min(written->size(), cli->encode_prompt.size());
  for (std::size_t i = 0; i < lines; ++i) {
    text += quoted_form(cli->encode_prompt[i]) + " -> " + path_text((*written)[i]) + "\n";
  }
  text.append("\n").append(std::to_string(written->size())).append(" prompt(s) in ");
  text += path_text(options.models_dir / "prompts");
  text += ". A ship set carrying these needs no text encoder for them \u2014 707 MB of the 1283 MB model set.\n";
  deps.out->write(text);
  return finish_product(deps);
}

int check_graph_mode(std::span<const std::string> argv, const EntryDeps& deps) {
  auto cli = parse_record<CheckGraphCli>(CheckGraphCli::command(), argv, deps);
  if (!cli) return cli.error();
  const std::optional<GraphKind> graph = checked_graph(cli->file);
  // A file that checked_graph recognises needs check_graph; any other file is treated as a
  // tokenizer and needs check_tokenizer. Whichever service is needed and absent ends the mode with
  // 1.
  if (graph ? !deps.check_graph : !deps.check_tokenizer) {
    deps.err->write(error_line(ErrorChain("the graph check is not part of this build")));
    deps.err->flush();
    return 1;
  }
  if (auto checked = graph ? deps.check_graph(cli->model, *graph) : deps.check_tokenizer(cli->model); !checked) {
    deps.err->write(error_line(checked.error()));
    deps.err->flush();
    return 1;
  }
  // The confirmation names the graph's label from graph_spec, or says a tokenizer, and goes to
  // standard output as the mode's product.
  const std::string what = graph ? "the SAM 3 " + std::string(graph_spec(*graph).label) + " this tool expects"
                                 : "a tokenizer this tool loads";
  deps.out->write(path_text(cli->model) + ": " + what + "\n");
  return finish_product(deps);
}

}  // namespace tvx
