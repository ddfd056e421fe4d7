// The program entry: mode choice, run mode and the tool modes, with fake services.
#include "cli/entry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "cli/check_graph.h"
#include "cli_test_util.h"
#include "core/error.h"

namespace tvx {
namespace {

using testing::argv_of;
using testing::argv_with_contract;
using testing::RecordingStream;

// Carriage return then the terminal's erase-to-end-of-line sequence: the prefix the console
// progress writes before each redraw of its live line when standard error is a terminal.
const std::string kErase = "\r\x1b[K";

// Fake services for run_main that record what each one was handed and how often it was called; the
// tests set the knobs before calling main() and read the records after.
struct Harness {
  RecordingStream out;
  RecordingStream err;
  // Returned by stderr_is_tty, so false makes progress behave as it would on a pipe.
  bool tty = false;
  // Counts of default-directory lookups, which show whether run_main computed a default or used
  // the given option.
  int models_dir_calls = 0;
  int cache_dir_calls = 0;
  int run_calls = 0;
  std::optional<RunConfig> config;
  std::optional<std::uint8_t> level;
  std::optional<ErrorChain> run_error;
  // Called inside the fake run with the live progress object, so a test can draw progress before
  // the run returns.
  std::function<void(Progress&)> during_run;

  std::optional<EngineOptions> encode_options;
  std::vector<std::string> encode_texts;
  std::vector<std::filesystem::path> encode_paths;
  std::optional<ErrorChain> encode_error;

  std::optional<EngineOptions> selfcheck_options;
  std::string selfcheck_version;
  // When false, deps() leaves selfcheck_report empty, which run_main reports as a self-check
  // missing from the build and exits 1.
  bool with_selfcheck = true;

  std::optional<std::pair<std::filesystem::path, GraphKind>> checked;
  std::optional<std::filesystem::path> checked_tokenizer;
  std::optional<ErrorChain> check_error;

  // Every fake captures this, so the EntryDeps is valid only while this Harness lives at the same
  // address.
  EntryDeps deps() {
    EntryDeps d;
    d.run = [this](const RunConfig& c, Progress& p) -> Result<RunSummary, ErrorChain> {
      ++run_calls;
      config = c;
      // The cast throws std::bad_cast unless run_main hands the run a ConsoleProgress, so every
      // run-mode test also checks that type and records its level.
      level = dynamic_cast<ConsoleProgress&>(p).level();
      if (during_run) during_run(p);
      if (run_error) return fail(*run_error);
      return RunSummary{};
    };
    d.encode_prompts =
        [this](const EngineOptions& o,
               const std::vector<std::string>& texts) -> Result<std::vector<std::filesystem::path>, ErrorChain> {
      encode_options = o;
      encode_texts = texts;
      if (encode_error) return fail(*encode_error);
      return encode_paths;
    };
    if (with_selfcheck) {
      d.selfcheck_report = [this](const EngineOptions& o, std::string_view version) {
        selfcheck_options = o;
        selfcheck_version = version;
        // The report is a fixed string with no trailing newline, so a test can see that the report
        // is printed exactly as returned.
        return std::string("tovarenix 0.1.5 self-check\n\ngpu:      none\nbench:    ok");
      };
    }
    d.check_graph = [this](const std::filesystem::path& model, GraphKind kind) -> Result<void, ErrorChain> {
      checked.emplace(model, kind);
      if (check_error) return fail(*check_error);
      return {};
    };
    // Shares check_error with check_graph, so one knob fails whichever check the mode picks.
    d.check_tokenizer = [this](const std::filesystem::path& file) -> Result<void, ErrorChain> {
      checked_tokenizer = file;
      if (check_error) return fail(*check_error);
      return {};
    };
    d.dirs.models_dir = [this] {
      ++models_dir_calls;
      return std::filesystem::path("/exe/models");
    };
    d.dirs.engine_cache_dir = [this] {
      ++cache_dir_calls;
      return std::filesystem::path("/home/u/.cache/tovarenix/engines");
    };
    d.out = &out;
    d.err = &err;
    d.stderr_is_tty = [this] { return tty; };
    // Every reading is the same instant, so any elapsed time the progress derives from two
    // readings is zero and no output depends on the machine's speed.
    d.clock = [] { return ConsoleProgress::Instant{} + std::chrono::seconds(5); };
    return d;
  }

  // Builds fresh deps on each call, so counters and records accumulate only within this Harness.
  int main(const std::vector<std::string>& argv) { return run_main(argv, deps()); }
};

// Only an exact whole word selects a tool mode, wherever it stands, even where another option
// would take it as its value; a joined "=value", other letter case, a prefix or a trailing space
// leaves a run. --selfcheck beats --encode-prompt, which beats --check-graph.
TEST(ModeChoice, WholeArgumentsOnlyAndSelfCheckWins) {
  const std::vector<std::pair<std::vector<std::string>, Mode>> cases = {
      {argv_of({}), Mode::Run},
      {argv_of({"--selfcheck"}), Mode::SelfCheck},
      {argv_of({"--encode-prompt", "cat"}), Mode::EncodePrompt},
      {argv_of({"--encode-prompt", "cat", "--selfcheck"}), Mode::SelfCheck},
      {argv_of({"--selfcheck", "--encode-prompt", "cat"}), Mode::SelfCheck},
      {argv_of({"--selfcheck=1"}), Mode::Run},
      {argv_of({"--encode-prompt=cat"}), Mode::Run},
      {argv_of({"--SelfCheck"}), Mode::Run},
      {argv_of({"--Encode-Prompt", "x"}), Mode::Run},
      {argv_of({"x--selfcheck"}), Mode::Run},
      {argv_of({"--selfcheck "}), Mode::Run},
      {argv_of({"--text_prompt", "--encode-prompt"}), Mode::EncodePrompt},
      {argv_of({"--check-graph", "m.onnx"}), Mode::CheckGraph},
      {argv_of({"--check-graph", "m.onnx", "--selfcheck"}), Mode::SelfCheck},
      {argv_of({"--check-graph", "m.onnx", "--encode-prompt", "x"}), Mode::EncodePrompt},
      {argv_of({"--check-graph=m.onnx"}), Mode::Run},
  };
  for (const auto& [argv, mode] : cases) {
    // The last word labels a failing case.
    EXPECT_EQ(choose_mode(argv), mode) << argv.back();
  }
}

// With quiet the level is 0; otherwise it is one more than the verbose count, capped at 3, so a
// count of 255 gives 3 and does not wrap.
TEST(Verbosity, QuietWinsAndTheLevelStopsAtThree) {
  EXPECT_EQ(verbosity_level(0, false), 1);
  EXPECT_EQ(verbosity_level(1, false), 2);
  EXPECT_EQ(verbosity_level(2, false), 3);
  EXPECT_EQ(verbosity_level(3, false), 3);
  EXPECT_EQ(verbosity_level(255, false), 3);
  EXPECT_EQ(verbosity_level(0, true), 0);
  EXPECT_EQ(verbosity_level(2, true), 0);
}

// The contract helper supplies frames, shot_%05d.png, out, 1001..1010 and the prompt "person";
// --network and -q are accepted without changing anything checked here. Three --verbose flags give
// level 3.
TEST(RunMode, BuildsTheConfigurationAndExitsZero) {
  Harness h;
  EXPECT_EQ(h.main(argv_with_contract({"--verbose", "--verbose", "--verbose", "--backend", "null", "--wprefix", "m_",
                                       "--threshold", "0.3", "--read-lanes", "2", "--inputcolorspace", "srgb",
                                       "--legacy-exr-normalize", "--network", "KAVRIL", "-q", "0"})),
            0);
  ASSERT_TRUE(h.config);
  const RunConfig& c = *h.config;
  EXPECT_EQ(c.video, std::filesystem::path("frames"));
  EXPECT_EQ(c.prefix, "shot_%05d.png");
  EXPECT_EQ(c.outputdir, std::filesystem::path("out"));
  EXPECT_EQ(c.start_frame, 1001u);
  EXPECT_EQ(c.end_frame, 1010u);
  EXPECT_EQ(c.wprefix, "m_");
  EXPECT_EQ(c.engine.text_prompt, "person");
  EXPECT_EQ(c.engine.models_dir, std::filesystem::path("/exe/models"));
  EXPECT_EQ(c.engine.engine_cache_dir, std::filesystem::path("/home/u/.cache/tovarenix/engines"));
  EXPECT_EQ(c.engine.backend, Backend::Null);
  // An exact float comparison holds because "0.3" parses to the same nearest float as the literal
  // 0.3f.
  EXPECT_EQ(c.engine.post_process.threshold, 0.3f);
  EXPECT_EQ(c.engine.post_process.edge, EdgeFilter::Bicubic);
  EXPECT_EQ(c.engine.post_process.alpha_gain, 4.0f);
  EXPECT_EQ(c.read_lanes, 2u);
  EXPECT_EQ(c.inputcolorspace, InputColorSpace::Srgb);
  EXPECT_TRUE(c.legacy_exr_normalize);
  EXPECT_FALSE(c.engine.allow_unknown_words);
  EXPECT_EQ(h.level, 3);
  EXPECT_EQ(h.out.text(), "");
  EXPECT_EQ(h.err.text(), "");
}

// Given directories pass through verbatim, without normalising "rel/../m", and each default is
// computed only for the option that is left out: here only the cache directory.
TEST(RunMode, GivenDirectoriesAreUsedUnchangedAndNoDefaultIsComputed) {
  Harness h;
  EXPECT_EQ(h.main(argv_with_contract({"--models", "rel/../m", "--enginecache", "/nowhere"})), 0);
  EXPECT_EQ(h.config->engine.models_dir, std::filesystem::path("rel/../m"));
  EXPECT_EQ(h.config->engine.engine_cache_dir, std::filesystem::path("/nowhere"));
  EXPECT_EQ(h.models_dir_calls, 0);
  EXPECT_EQ(h.cache_dir_calls, 0);

  Harness only_models;
  EXPECT_EQ(only_models.main(argv_with_contract({"--models", "m"})), 0);
  EXPECT_EQ(only_models.models_dir_calls, 0);
  EXPECT_EQ(only_models.cache_dir_calls, 1);
}

// An option left out takes the value its settings record starts with, in each mode:
// the help's defaults and the values a mode runs with cannot part.
TEST(Defaults, EachModeRunsWithItsRecordsDefaults) {
  // Starts from a default-constructed record, so the equality below checks every field a run gets,
  // not just the named ones.
  RunConfig want;
  want.video = "frames";
  want.prefix = "shot_%05d.png";
  want.outputdir = "out";
  want.start_frame = 1001;
  want.end_frame = 1010;
  want.engine.models_dir = "/exe/models";
  want.engine.engine_cache_dir = "/home/u/.cache/tovarenix/engines";
  Harness run;
  ASSERT_EQ(run.main(argv_with_contract({})), 0);
  EXPECT_EQ(run.config, want);

  // The tool modes open the engine with the same defaults, the prompt unchecked.
  EngineOptions tool = want.engine;
  // The tool modes differ from a run only in accepting words unknown to the tokenizer.
  tool.allow_unknown_words = true;
  Harness selfcheck;
  ASSERT_EQ(selfcheck.main(argv_of({"--selfcheck"})), 0);
  EXPECT_EQ(selfcheck.selfcheck_options, tool);

  tool.text_prompt = "cat";
  // Encode-prompt puts its first value in text_prompt and forces the Cpu backend, while the
  // self-check keeps the record's default backend.
  tool.backend = Backend::Cpu;
  Harness encode;
  ASSERT_EQ(encode.main(argv_of({"--encode-prompt", "cat"})), 0);
  EXPECT_EQ(encode.encode_options, tool);
}

// Quiet wins whatever its position among the verbose flags.
TEST(RunMode, QuietWithVerboseRunsAtLevelZero) {
  Harness h;
  EXPECT_EQ(h.main(argv_with_contract({"--verbose", "--quiet", "--verbose"})), 0);
  EXPECT_EQ(h.level, 0);
}

TEST(RunMode, AnEncodePromptJoinedToItsValueIsANormalRun) {
  Harness h;
  EXPECT_EQ(h.main(argv_with_contract({"--encode-prompt=cat"})), 0);
  EXPECT_EQ(h.run_calls, 1);
  EXPECT_FALSE(h.encode_options);
}

TEST(RunMode, AFailedRunPrintsTheErrorChainAndExitsOne) {
  Harness h;
  // The outer context comes first in the printed line, followed by ": " and the cause; --quiet
  // does not silence the error.
  h.run_error = ErrorChain("No such file or directory (os error 2)").context("--outputdir o could not be created");
  EXPECT_EQ(h.main(argv_with_contract({"--quiet"})), 1);
  EXPECT_EQ(h.err.text(), "tovarenix: --outputdir o could not be created: No such file or directory (os error 2)\n");
  EXPECT_EQ(h.out.text(), "");

  // An engine error passes unchanged, with no context.
  Harness e;
  e.run_error = ErrorChain(EngineError(EngineError::Inference{"out of memory"}));
  EXPECT_EQ(e.main(argv_with_contract({})), 1);
  EXPECT_EQ(e.err.text(), "tovarenix: inference failed: out of memory\n");
}

TEST(RunMode, TheErrorLineFollowsALiveLineWithoutErasingIt) {
  Harness h;
  h.tty = true;
  h.run_error = ErrorChain("writer stopped");
  // The stage is drawn at 4 of 4 frames, so the live line reads "[2/3] matte 4/4 100%", with no
  // fps figure because the fixed clock reports no elapsed time.
  h.during_run = [](Progress& p) {
    p.begin_stage(2, 3, "matte");
    p.progress(4, 4);
  };
  EXPECT_EQ(h.main(argv_with_contract({"--verbose"})), 1);
  // The error text starts directly after the live line's text, with no erase sequence between
  // them.
  EXPECT_EQ(h.err.text(), kErase + "[2/3] matte 4/4 100%" + "tovarenix: writer stopped\n");
}

// Covers a missing contract argument, an invalid backend value, -v and the joined --selfcheck=1 in
// run mode. Each exits 2 with a flushed line starting "error: " before any directory default is
// computed or any run begins.
TEST(RunMode, UsageErrorsEndWithTwoBeforeAnythingRuns) {
  for (const auto& argv :
       std::vector<std::vector<std::string>>{argv_of({"--video", "v"}), argv_with_contract({"--backend", "gpu"}),
                                             argv_with_contract({"-v"}), argv_with_contract({"--selfcheck=1"})}) {
    Harness h;
    EXPECT_EQ(h.main(argv), 2) << argv.back();
    EXPECT_EQ(h.run_calls, 0);
    EXPECT_EQ(h.models_dir_calls + h.cache_dir_calls, 0);
    EXPECT_EQ(h.out.text(), "");
    EXPECT_EQ(h.err.text().rfind("error: ", 0), 0u) << h.err.text();
    EXPECT_GE(h.err.flushes(), 1);
  }
}

TEST(RunMode, HelpAndVersionEndWithZeroOnStandardOutput) {
  Harness h;
  EXPECT_EQ(h.main(argv_of({"--help"})), 0);
  EXPECT_EQ(h.out.text(), Cli::command().help(true));
  Harness v;
  // -V prints the version even though the contract arguments are missing.
  EXPECT_EQ(v.main(argv_of({"--video", "x", "-V"})), 0);
  EXPECT_EQ(v.out.text(), "tovarenix 0.1.5\n");
  EXPECT_EQ(h.run_calls + v.run_calls, 0);
  EXPECT_EQ(h.err.text() + v.err.text(), "");
}

// Engine options are accepted on both sides of --selfcheck, and the tool passes the bare version
// "0.1.5", without the program name.
TEST(SelfCheckMode, PrintsTheReportExactlyWithItsOptions) {
  Harness h;
  EXPECT_EQ(h.main(argv_of({"--backend", "cpu", "--selfcheck", "--text_prompt", "dog", "--threshold", "0.25", "--edge",
                            "bilinear", "--alpha-gain", "2", "--threads", "3", "--precision", "fp32"})),
            0);
  EXPECT_EQ(h.out.text(), "tovarenix 0.1.5 self-check\n\ngpu:      none\nbench:    ok");
  EXPECT_EQ(h.err.text(), "");
  EXPECT_EQ(h.selfcheck_version, "0.1.5");
  ASSERT_TRUE(h.selfcheck_options);
  const EngineOptions& o = *h.selfcheck_options;
  EXPECT_EQ(o.models_dir, std::filesystem::path("/exe/models"));
  EXPECT_EQ(o.engine_cache_dir, std::filesystem::path("/home/u/.cache/tovarenix/engines"));
  EXPECT_EQ(o.text_prompt, "dog");
  EXPECT_EQ(o.post_process.threshold, 0.25f);
  EXPECT_EQ(o.post_process.edge, EdgeFilter::Bilinear);
  EXPECT_EQ(o.post_process.alpha_gain, 2.0f);
  EXPECT_EQ(o.threads, 3u);
  EXPECT_EQ(o.precision, Precision::Fp32);
  EXPECT_EQ(o.backend, Backend::Cpu);
  EXPECT_TRUE(o.allow_unknown_words);
  EXPECT_EQ(h.run_calls, 0);
}

// Run options, --version, --quiet and the other tool's word are refused, and the error carries the
// usage line; --help after --selfcheck prints that mode's own help and exits 0.
TEST(SelfCheckMode, RunOptionsAndTheOtherToolWordAreUsageErrors) {
  for (const auto& argv : std::vector<std::vector<std::string>>{
           argv_of({"--selfcheck", "--video", "d"}), argv_of({"--encode-prompt", "cat", "--selfcheck"}),
           argv_of({"--selfcheck", "--version"}), argv_of({"--selfcheck", "--quiet"})}) {
    Harness h;
    EXPECT_EQ(h.main(argv), 2);
    EXPECT_FALSE(h.selfcheck_options);
    EXPECT_EQ(h.models_dir_calls, 0);
    EXPECT_NE(h.err.text().find("\nUsage: tovarenix [OPTIONS]\n"), std::string::npos) << h.err.text();
  }
  Harness help;
  EXPECT_EQ(help.main(argv_of({"--selfcheck", "--help"})), 0);
  EXPECT_EQ(help.out.text().rfind("The tool-own arguments `--selfcheck` understands, and nothing else.\n\n", 0), 0u);
}

TEST(SelfCheckMode, WithoutTheReportInTheBuildItFails) {
  Harness h;
  h.with_selfcheck = false;
  EXPECT_EQ(h.main(argv_of({"--selfcheck"})), 1);
  EXPECT_EQ(h.out.text(), "");
  EXPECT_EQ(h.err.text(), "tovarenix: the self-check is not part of this build\n");
}

// --graph may come before the mode word. A passing graph is a single line, naming the path, on
// standard output, and no model or cache directory is looked up.
TEST(CheckGraphMode, AnExpectedGraphIsOneLineOnStandardOutputAndZero) {
  Harness h;
  EXPECT_EQ(h.main(argv_of({"--graph", "decoder", "--check-graph", "dir/geo.onnx"})), 0);
  ASSERT_TRUE(h.checked);
  EXPECT_EQ(h.checked->first, std::filesystem::path("dir/geo.onnx"));
  EXPECT_EQ(h.checked->second, GraphKind::Decoder);
  EXPECT_EQ(h.out.text(), "dir/geo.onnx: the SAM 3 geometry encoder and mask decoder this tool expects\n");
  EXPECT_EQ(h.err.text(), "");
  EXPECT_EQ(h.models_dir_calls + h.cache_dir_calls + h.run_calls, 0);
}

TEST(CheckGraphMode, AnotherGraphIsTheErrorLineAndOne) {
  Harness h;
  h.check_error = ErrorChain("m.onnx is not the SAM 3 text encoder this tool expects: input input_ids is missing");
  EXPECT_EQ(h.main(argv_of({"--check-graph", "m.onnx", "--graph", "text"})), 1);
  EXPECT_EQ(h.out.text(), "");
  EXPECT_EQ(h.err.text(),
            "tovarenix: m.onnx is not the SAM 3 text encoder this tool expects: input input_ids is missing\n");
}

// The tokenizer kind is routed to check_tokenizer alone, and its output line differs from the
// graph line.
TEST(CheckGraphMode, TheTokenizerGoesToItsOwnCheck) {
  Harness h;
  EXPECT_EQ(h.main(argv_of({"--check-graph", "m/tokenizer.json", "--graph", "tokenizer"})), 0);
  EXPECT_EQ(h.checked_tokenizer, std::filesystem::path("m/tokenizer.json"));
  EXPECT_FALSE(h.checked);
  EXPECT_EQ(h.out.text(), "m/tokenizer.json: a tokenizer this tool loads\n");
  EXPECT_EQ(h.err.text(), "");

  Harness broken;
  broken.check_error = ErrorChain("t.json: could not load the tokenizer: not valid JSON: end of input");
  EXPECT_EQ(broken.main(argv_of({"--check-graph", "t.json", "--graph", "tokenizer"})), 1);
  EXPECT_EQ(broken.out.text(), "");
  EXPECT_EQ(broken.err.text(), "tovarenix: t.json: could not load the tokenizer: not valid JSON: end of input\n");
}

// Covers a missing --graph, a kind in the wrong letter case, a value-less --check-graph and an
// option this mode does not take. Each exits 2 without reaching a check.
TEST(CheckGraphMode, UsageErrorsEndWithTwoBeforeAnyCheck) {
  for (const auto& argv : std::vector<std::vector<std::string>>{
           argv_of({"--check-graph", "m.onnx"}), argv_of({"--check-graph", "m.onnx", "--graph", "Vision"}),
           argv_of({"--check-graph", "--graph", "text"}),
           argv_of({"--check-graph", "m.onnx", "--graph", "text", "--models", "d"})}) {
    Harness h;
    EXPECT_EQ(h.main(argv), 2) << argv.back();
    EXPECT_FALSE(h.checked);
    EXPECT_EQ(h.out.text(), "");
    EXPECT_EQ(h.err.text().rfind("error: ", 0), 0u) << h.err.text();
  }
}

TEST(EncodePromptMode, ListsEachValueWithItsFileAndTheSummary) {
  Harness h;
  h.encode_paths = {"/exe/models/prompts/p_1.bin", "/exe/models/prompts/p_2.bin", "/exe/models/prompts/p_3.bin",
                    "/exe/models/prompts/p_4.bin"};
  EXPECT_EQ(h.main(argv_of({"--encode-prompt", "person", "--encode-prompt", "say \"hi\"\\now", "--encode-prompt",
                            "tab\there", "--encode-prompt", "b\u0301c", "--threads", "2"})),
            0);
  EXPECT_EQ(h.out.text(),
            "\"person\" -> /exe/models/prompts/p_1.bin\n"
            "\"say \\\"hi\\\"\\\\now\" -> /exe/models/prompts/p_2.bin\n"
            "\"tab\\there\" -> /exe/models/prompts/p_3.bin\n"
            "\"b\\u{301}c\" -> /exe/models/prompts/p_4.bin\n"  // a combining mark is escaped
            "\n4 prompt(s) in /exe/models/prompts. A ship set carrying these needs no text encoder for them "
            "\u2014 707 MB of the 1283 MB model set.\n");
  EXPECT_EQ(h.err.text(), "");
  ASSERT_TRUE(h.encode_options);
  const EngineOptions& o = *h.encode_options;
  // The first value becomes text_prompt; every value goes to the encoder in order.
  EXPECT_EQ(o.text_prompt, "person");
  EXPECT_EQ(o.backend, Backend::Cpu);
  EXPECT_EQ(o.precision, Precision::Auto);
  EXPECT_EQ(o.threads, 2u);
  EXPECT_EQ(o.post_process.alpha_gain, 4.0f);
  EXPECT_EQ(o.post_process.threshold, 0.5f);
  EXPECT_EQ(o.post_process.edge, EdgeFilter::Bicubic);
  EXPECT_TRUE(o.allow_unknown_words);
  EXPECT_EQ(h.encode_texts, (std::vector<std::string>{"person", "say \"hi\"\\now", "tab\there", "b\u0301c"}));
}

// Lines pair texts with returned paths only up to the shorter list: 2 texts and 1 path give one
// line, and 1 text and 3 paths give one line. The count in the summary is the number of paths (1
// and 3), and its folder comes from --models, not from the returned paths.
TEST(EncodePromptMode, LinesFollowTheShorterListAndTheSummaryCountsFiles) {
  Harness fewer;
  fewer.encode_paths = {"p/a.bin"};
  EXPECT_EQ(fewer.main(argv_of({"--encode-prompt", "a", "--encode-prompt", "b", "--models", "/m"})), 0);
  EXPECT_EQ(fewer.out.text(),
            "\"a\" -> p/a.bin\n\n1 prompt(s) in /m/prompts. A ship set carrying these needs no text encoder for "
            "them \u2014 707 MB of the 1283 MB model set.\n");
  EXPECT_EQ(fewer.models_dir_calls, 0);
  EXPECT_EQ(fewer.cache_dir_calls, 1);

  Harness more;
  more.encode_paths = {"p/a.bin", "p/b.bin", "p/c.bin"};
  EXPECT_EQ(more.main(argv_of({"--encode-prompt", "a", "--models", "/m"})), 0);
  EXPECT_EQ(more.out.text(),
            "\"a\" -> p/a.bin\n\n3 prompt(s) in /m/prompts. A ship set carrying these needs no text encoder for "
            "them \u2014 707 MB of the 1283 MB model set.\n");
}

// On failure, the lines already gathered are not printed, and the requested backend reaches the
// encoder unchanged instead of being forced to Cpu.
TEST(EncodePromptMode, AFailurePrintsOnlyTheErrorLine) {
  Harness h;
  h.encode_error = ErrorChain(EngineError(EngineError::Inference{"text encoder failed"}));
  EXPECT_EQ(h.main(argv_of({"--encode-prompt", "cat", "--backend", "tensorrt"})), 1);
  EXPECT_EQ(h.out.text(), "");
  EXPECT_EQ(h.err.text(), "tovarenix: inference failed: text encoder failed\n");
  EXPECT_EQ(h.encode_options->backend, Backend::TensorRt);
}

// "--help" or "-h" where a tool mode's value would be asks for that mode's help, as it
// does after the value. Elsewhere a value left out stays a usage error, and the joined
// "--encode-prompt=--help" gives its value, which makes it a run's word.
TEST(ToolModes, HelpWhereTheModesValueWouldBeShowsThatModesHelp) {
  // Long help for --help and short help for -h, as the command's help(true) and help(false) render
  // them.
  const std::string encode_help = EncodePromptCli::command().help(true);
  const std::string check_help = CheckGraphCli::command().help(true);
  const struct {
    std::vector<std::string> argv;
    int code;
    std::string out;
  } cases[] = {
      {argv_of({"--encode-prompt", "--help"}), 0, encode_help},
      {argv_of({"--encode-prompt", "-h"}), 0, EncodePromptCli::command().help(false)},
      {argv_of({"--encode-prompt", "a", "--encode-prompt", "--help", "--threshold"}), 0, encode_help},
      {argv_of({"--encode-prompt", "a", "--help"}), 0, encode_help},
      {argv_of({"--check-graph", "--help"}), 0, check_help},
      {argv_of({"--check-graph", "-h", "--graph", "text"}), 0, CheckGraphCli::command().help(false)},
      {argv_of({"--threshold", "--encode-prompt", "--help"}), 2, ""},
      {argv_of({"--encode-prompt", "a", "--models", "--help"}), 2, ""},
      {argv_of({"--check-graph", "m.onnx", "--graph", "--help"}), 2, ""},
      {argv_of({"--encode-prompt=--help"}), 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[1] + " " + c.argv.back());
    Harness h;
    EXPECT_EQ(h.main(c.argv), c.code);
    EXPECT_EQ(h.out.text(), c.out);
    // Success leaves standard error empty; every refusal starts with "error: ".
    if (c.code == 0) EXPECT_EQ(h.err.text(), "");
    else EXPECT_EQ(h.err.text().rfind("error: ", 0), 0u) << h.err.text();
    // No case, whether help or error, reaches the encoder, the graph check or a run.
    EXPECT_FALSE(h.encode_options);
    EXPECT_FALSE(h.checked);
    EXPECT_EQ(h.run_calls, 0);
  }
}

// A missing value, engine post-process options, a second text prompt and the run's contract
// arguments are all refused in encode mode, before the encoder is called.
TEST(EncodePromptMode, UsageErrors) {
  for (const auto& argv : std::vector<std::vector<std::string>>{
           argv_of({"--encode-prompt"}), argv_of({"--encode-prompt", "a", "--threshold", "0.2"}),
           argv_of({"--encode-prompt", "a", "--text_prompt", "b"}), argv_with_contract({"--encode-prompt", "a"})}) {
    Harness h;
    EXPECT_EQ(h.main(argv), 2);
    EXPECT_FALSE(h.encode_options);
    EXPECT_EQ(h.out.text(), "");
  }
}

}  // namespace
}  // namespace tvx
