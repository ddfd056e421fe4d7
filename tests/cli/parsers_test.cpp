// The three command lines: definitions, defaults, value parsing, help and usage errors.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <regex>
#include <sstream>

#include "cli/args.h"
#include "cli/args_similar.h"
#include "cli/args_values.h"
#include "cli/cli.h"
#include "cli/value_enums.h"
#include "cli_test_util.h"
#include "platform/text.h"

namespace tvx {
namespace {

using testing::argv_of;
using testing::argv_with_contract;
using testing::expect_golden;

// Parses argv with the run command's definition, then reads the matches into a Cli record. A
// refusal from try_parse, including a help or version request, is returned before from_matches
// runs, so errors from both stages come back through one Result.
Result<Cli, args::Error> parse_cli(const std::vector<std::string>& argv) {
  auto m = Cli::command().try_parse(argv);
  if (!m) return fail(std::move(m.error()));
  return Cli::from_matches(*m);
}

// Same two stages as parse_cli, for the self-check command. Its own definition decides which
// options exist, so run-only options are refused inside try_parse and from_matches never sees
// them.
Result<SelfCheckCli, args::Error> parse_selfcheck(const std::vector<std::string>& argv) {
  auto m = SelfCheckCli::command().try_parse(argv);
  if (!m) return fail(std::move(m.error()));
  return SelfCheckCli::from_matches(*m);
}

// Two-stage parse for the encode-prompt command, in the same shape as parse_cli and
// parse_selfcheck.
Result<EncodePromptCli, args::Error> parse_encode(const std::vector<std::string>& argv) {
  auto m = EncodePromptCli::command().try_parse(argv);
  if (!m) return fail(std::move(m.error()));
  return EncodePromptCli::from_matches(*m);
}

// Returns the rendered text of a run-parser refusal and checks on the way that it is a usage
// error: exit status 2, written to standard error. A parse that succeeds yields the marker
// "<parsed>", which no expected text equals. A case that should have been refused then fails its
// string comparison instead of touching r.error() on a success.
std::string usage_error(const std::vector<std::string>& argv) {
  auto r = parse_cli(argv);
  if (r) return "<parsed>";
  EXPECT_EQ(r.error().exit_code(), 2);
  EXPECT_FALSE(r.error().to_stdout());
  return r.error().text();
}

// The usage line the run parser prints under missing-argument and unknown-argument errors. The
// required options appear in the same order the missing-argument list uses.
constexpr const char* kRunUsage =
    "Usage: tovarenix [OPTIONS] --video <DIR> --prefix <PATTERN> --outputdir <DIR> --startFrame <N> "
    "--endFrame <N>";

// ---- run parser ---------------------------------------------------------------------------

TEST(RunParser, ContractArgumentsAloneTakeEveryDefault) {
  // argv_with_contract supplies only the five required arguments. The frame numbers 1001 and 1010
  // and the paths checked below come from those arguments, and every other field must come out at
  // its declared default.
  auto cli = parse_cli(argv_with_contract({}));
  ASSERT_TRUE(cli) << cli.error().text();
  EXPECT_EQ(cli->config.video, std::filesystem::path("frames"));
  EXPECT_EQ(cli->config.prefix, "shot_%05d.png");
  EXPECT_EQ(cli->config.outputdir, std::filesystem::path("out"));
  EXPECT_EQ(cli->config.start_frame, 1001u);
  EXPECT_EQ(cli->config.end_frame, 1010u);
  EXPECT_EQ(cli->config.wprefix, "frame_");
  EXPECT_EQ(cli->config.engine.text_prompt, "person");
  EXPECT_EQ(cli->config.engine.backend, Backend::Auto);
  EXPECT_EQ(cli->config.engine.post_process.threshold, 0.5f);
  EXPECT_EQ(cli->config.engine.post_process.edge, EdgeFilter::Bicubic);
  EXPECT_EQ(cli->config.engine.post_process.alpha_gain, 4.0f);
  EXPECT_EQ(cli->config.engine.threads, 0u);
  EXPECT_EQ(cli->config.read_lanes, 0u);
  EXPECT_EQ(cli->config.engine.precision, Precision::Auto);
  EXPECT_EQ(cli->config.inputcolorspace, InputColorSpace::Auto);
  EXPECT_FALSE(cli->config.engine.allow_unknown_words);
  EXPECT_FALSE(cli->config.legacy_exr_normalize);
  // network, quality, gpu, models and enginecache are optionals, so false here means absent, not
  // empty.
  EXPECT_FALSE(cli->quiet);
  EXPECT_FALSE(cli->selfcheck);
  EXPECT_EQ(cli->verbose, 0);
  EXPECT_TRUE(cli->encode_prompt.empty());
  EXPECT_FALSE(cli->network);
  EXPECT_FALSE(cli->quality);
  EXPECT_FALSE(cli->gpu);
  EXPECT_FALSE(cli->models);
  EXPECT_FALSE(cli->enginecache);
}

// A host-style command line is accepted. --network, -q and -g are stored as plain text exactly as
// given, with no check that they name or count anything.
TEST(RunParser, HostLineIsAcceptedAndTheIgnoredOptionsStoredUnchanged) {
  auto cli = parse_cli(
      argv_of({"--network", "KAVRIL", "-q", "0", "-g", "1", "--video", "/takes/a", "-p", "46CA1E60D9_PNG_%05d.png",
               "--outputdir", "/takes/a/matte", "--startFrame", "1001", "--endFrame", "1100"}));
  ASSERT_TRUE(cli) << cli.error().text();
  EXPECT_EQ(cli->network, "KAVRIL");
  EXPECT_EQ(cli->quality, "0");
  EXPECT_EQ(cli->gpu, "1");
  EXPECT_EQ(cli->config.end_frame, 1100u);

  // -g keeps any string, digit or word alike, and -q takes a word as readily as the digit used
  // above.
  for (const char* gpu : {"2", "yes"}) {
    auto c = parse_cli(argv_with_contract({"-g", gpu, "-q", "high"}));
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->gpu, gpu);
    EXPECT_EQ(c->quality, "high");
  }
}

// Every spelling the parser accepts appears here: --opt=value, --opt value, short -o value, short
// glued -s10, and short with an equals sign -e=20. Each must land in the same field as the plain
// long form.
TEST(RunParser, EveryOptionReachesItsField) {
  // clang-format off
  auto cli = parse_cli(argv_of(
      {"--video=v", "--prefix=p_%04d.exr", "-o", "o", "-s10", "-e=20", "-w", "m_", "--text_prompt", "red car",
       "--models", "M", "--enginecache", "E", "--backend", "cuda", "--threshold", "0.25", "--edge", "bilinear",
       "--alpha-gain", "1", "--threads", "3", "--read-lanes", "5", "--precision", "fp16",
       "--allow-unknown-words", "--inputcolorspace", "acescg", "--legacy-exr-normalize", "--verbose", "--quiet",
       "--selfcheck", "--encode-prompt", "cat"}));
  // clang-format on
  ASSERT_TRUE(cli) << cli.error().text();
  EXPECT_EQ(cli->config.video, std::filesystem::path("v"));
  EXPECT_EQ(cli->config.prefix, "p_%04d.exr");
  EXPECT_EQ(cli->config.start_frame, 10u);
  EXPECT_EQ(cli->config.end_frame, 20u);
  EXPECT_EQ(cli->config.wprefix, "m_");
  EXPECT_EQ(cli->config.engine.text_prompt, "red car");
  EXPECT_EQ(cli->models, std::filesystem::path("M"));
  EXPECT_EQ(cli->enginecache, std::filesystem::path("E"));
  EXPECT_EQ(cli->config.engine.backend, Backend::Cuda);
  EXPECT_EQ(cli->config.engine.post_process.threshold, 0.25f);
  EXPECT_EQ(cli->config.engine.post_process.edge, EdgeFilter::Bilinear);
  EXPECT_EQ(cli->config.engine.post_process.alpha_gain, 1.0f);
  EXPECT_EQ(cli->config.engine.threads, 3u);
  EXPECT_EQ(cli->config.read_lanes, 5u);
  EXPECT_EQ(cli->config.engine.precision, Precision::Fp16);
  EXPECT_TRUE(cli->config.engine.allow_unknown_words);
  EXPECT_EQ(cli->config.inputcolorspace, InputColorSpace::AcesCg);
  EXPECT_TRUE(cli->config.legacy_exr_normalize);
  // A single --verbose counts as one.
  EXPECT_EQ(cli->verbose, 1);
  EXPECT_TRUE(cli->quiet);
  EXPECT_TRUE(cli->selfcheck);
  // encode_prompt collects into a vector even when only one value is given.
  EXPECT_EQ(cli->encode_prompt, std::vector<std::string>{"cat"});
}

TEST(RunParser, CountsListsAndRepeats) {
  auto cli = parse_cli(
      argv_with_contract({"--verbose", "--verbose", "--encode-prompt", "cat", "--encode-prompt", "red car",
                          "--encode-prompt=a, b and c", "--quiet", "--quiet", "--threads", "2", "--threads", "7"}));
  ASSERT_TRUE(cli) << cli.error().text();
  EXPECT_EQ(cli->verbose, 2);
  // Repeating a flag is allowed and simply leaves it true.
  EXPECT_TRUE(cli->quiet);
  // Each --encode-prompt appends one whole element. Commas and spaces inside a value do not split
  // it, so 'a, b and c' stays a single prompt.
  EXPECT_EQ(cli->encode_prompt, (std::vector<std::string>{"cat", "red car", "a, b and c"}));
  EXPECT_EQ(cli->config.engine.threads, 7u);  // the last value given wins

  // 300 repeats are more than a count capped at 255 can hold. The count must stop at 255 instead
  // of wrapping, which would leave 300 mod 256 = 44.
  std::vector<std::string> many = argv_with_contract({});
  for (int i = 0; i < 300; ++i) many.push_back("--verbose");
  auto saturated = parse_cli(many);
  ASSERT_TRUE(saturated);
  EXPECT_EQ(saturated->verbose, 255);
}

// Each case appends options after the contract arguments. Any field a case does not touch must
// keep its value: start frame 1001, threads 0, threshold 0.5, gain 4.
TEST(RunParser, NumericValues) {
  struct Case {
    std::vector<std::string> extra;
    std::uint32_t start;
    std::size_t threads;
    float threshold;
    float gain;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Leading zeros are decimal, so '010' is 10, not octal 8. A '+' sign and '-0' are accepted, and
  // 4294967295 is the top of the unsigned 32-bit start frame. Threshold takes infinities,
  // including 1e39, which overflows float to +inf. Alpha-gain only has to be finite and may be
  // negative.
  const std::vector<Case> cases = {
      {{"--startFrame", "010"}, 10, 0, 0.5f, 4.0f},
      {{"--startFrame", "0"}, 0, 0, 0.5f, 4.0f},
      {{"--startFrame", "4294967295"}, 4294967295u, 0, 0.5f, 4.0f},
      {{"--startFrame", "+5"}, 5, 0, 0.5f, 4.0f},
      {{"--startFrame", "-0"}, 0, 0, 0.5f, 4.0f},
      {{"--startFrame", "2000"}, 2000, 0, 0.5f, 4.0f},  // after the end frame: the run refuses it
      {{"--threads", "+4"}, 1001, 4, 0.5f, 4.0f},
      {{"--threads=+5", "--read-lanes", "0012"}, 1001, 5, 0.5f, 4.0f},
      {{"--threshold", "1.5"}, 1001, 0, 1.5f, 4.0f},
      {{"--threshold", "-inf"}, 1001, 0, -inf, 4.0f},
      {{"--threshold", "INFINITY"}, 1001, 0, inf, 4.0f},
      {{"--threshold", ".5e1"}, 1001, 0, 5.0f, 4.0f},
      {{"--threshold", "5."}, 1001, 0, 5.0f, 4.0f},
      {{"--threshold", "1e39"}, 1001, 0, inf, 4.0f},
      {{"--alpha-gain", "3e38"}, 1001, 0, 0.5f, 3e38f},  // any finite gain
      {{"--alpha-gain=-2"}, 1001, 0, 0.5f, -2.0f},
      {{"--alpha-gain", "-2"}, 1001, 0, 0.5f, -2.0f},
      {{"--alpha-gain", "-.25"}, 1001, 0, 0.5f, -0.25f},
      {{"--threshold", "0.1"}, 1001, 0, 0.1f, 4.0f},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = argv_with_contract({});
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    auto cli = parse_cli(argv);
    // ASSERT stops at the first refused case, and the message names its first option so the row
    // can be found.
    ASSERT_TRUE(cli) << c.extra[0] << ": " << cli.error().text();
    EXPECT_EQ(cli->config.start_frame, c.start) << c.extra[0];
    EXPECT_EQ(cli->config.engine.threads, c.threads) << c.extra[0];
    // The threshold and gain checks report the last token, which in a one-option row is the value
    // itself.
    EXPECT_EQ(cli->config.engine.post_process.threshold, c.threshold) << c.extra.back();
    EXPECT_EQ(cli->config.engine.post_process.alpha_gain, c.gain) << c.extra.back();
  }
  // The thread cap comes from max_intra_op_threads(), and a value exactly at the cap is accepted.
  // The refusal tests show that anything above it is refused, and this test also requires the cap
  // to be at least 64.
  const std::size_t most = max_intra_op_threads();
  auto at_limit = parse_cli(argv_with_contract({"--threads", std::to_string(most)}));
  ASSERT_TRUE(at_limit) << at_limit.error().text();
  EXPECT_EQ(at_limit->config.engine.threads, most);
  EXPECT_GE(most, 64u);
  // Same boundary for read lanes: a value equal to max_read_lanes() is accepted.
  auto lanes_at_limit = parse_cli(argv_with_contract({"--read-lanes", std::to_string(max_read_lanes())}));
  ASSERT_TRUE(lanes_at_limit) << lanes_at_limit.error().text();
  EXPECT_EQ(lanes_at_limit->config.read_lanes, max_read_lanes());
}

// Each value refusal renders as one error line, naming the option with its value name and quoting
// the rejected text, followed by the '--help' hint. No usage line is printed, unlike the
// missing-argument and unknown-argument errors.
TEST(RunParser, RefusedNumbersNameTheOptionAndTheValue) {
  // A frame number that is an integer but out of range, whether negative or far beyond 64 bits, is
  // reported against 0..=4294967295. Text that is no integer at all, such as '1e3' or ' 7' with
  // its leading space, is 'not a whole number'. Threads accept no sign but '+', so '-1' gets the
  // digits message rather than a range. '0x10' shows that hex floats are refused. An empty joined
  // value is 'not a number', not a missing value.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--startFrame", "4294967296"},
       "error: invalid value '4294967296' for '--startFrame <N>': 4294967296 is not in 0..=4294967295\n"},
      {{"--startFrame", "-2"}, "error: invalid value '-2' for '--startFrame <N>': -2 is not in 0..=4294967295\n"},
      {{"-e", "99999999999999999999999"},
       "error: invalid value '99999999999999999999999' for '--endFrame <N>': 99999999999999999999999 is not in "
       "0..=4294967295\n"},
      {{"--startFrame", "1e3"}, "error: invalid value '1e3' for '--startFrame <N>': not a whole number\n"},
      {{"--startFrame", " 7"}, "error: invalid value ' 7' for '--startFrame <N>': not a whole number\n"},
      {{"--threads=-1"},
       "error: invalid value '-1' for '--threads <N>': expected decimal digits, with at most a leading '+'\n"},
      {{"--threads", "-1"},
       "error: invalid value '-1' for '--threads <N>': expected decimal digits, with at most a leading '+'\n"},
      {{"--read-lanes", "18446744073709551616"},
       "error: invalid value '18446744073709551616' for '--read-lanes <N>': 18446744073709551616 is larger than "
       "18446744073709551615\n"},
      {{"--threshold", "abc"}, "error: invalid value 'abc' for '--threshold <F>': not a number\n"},
      {{"--threshold", "0x10"}, "error: invalid value '0x10' for '--threshold <F>': not a number\n"},
      {{"--alpha-gain", "1e"}, "error: invalid value '1e' for '--alpha-gain <F>': not a number\n"},
      {{"--threshold="}, "error: invalid value '' for '--threshold <F>': not a number\n"},
      // NaN would silently turn every matte black; an infinite gain makes 0 x inf a NaN.
      {{"--threshold", "nan"}, "error: invalid value 'nan' for '--threshold <F>': not a number\n"},
      {{"--threshold=-NaN"}, "error: invalid value '-NaN' for '--threshold <F>': not a number\n"},
      {{"--alpha-gain", "NAN"}, "error: invalid value 'NAN' for '--alpha-gain <F>': not a number\n"},
      {{"--alpha-gain", "inf"}, "error: invalid value 'inf' for '--alpha-gain <F>': not a finite number\n"},
      {{"--alpha-gain", "-Infinity"}, "error: invalid value '-Infinity' for '--alpha-gain <F>': not a finite number\n"},
      {{"--alpha-gain", "1e39"}, "error: invalid value '1e39' for '--alpha-gain <F>': not a finite number\n"},
      // Thousands of intra-op threads take minutes and memory inside session creation.
      {{"--threads", "1000000"},
       "error: invalid value '1000000' for '--threads <N>': 1000000 is more than " +
           std::to_string(max_intra_op_threads()) + ", the most threads this machine can use\n"},
      {{"--threads", "18446744073709551615"},
       "error: invalid value '18446744073709551615' for '--threads <N>': 18446744073709551615 is more than " +
           std::to_string(max_intra_op_threads()) + ", the most threads this machine can use\n"},
      // Every lane holds frames in flight: hundreds of lanes at 4K take gigabytes.
      {{"--read-lanes", "1000"},
       "error: invalid value '1000' for '--read-lanes <N>': 1000 is more than " + std::to_string(max_read_lanes()) +
           ", the most read lanes this machine can use\n"},
  };
  // usage_error also checks exit status 2 and standard error for every row, and each expected text
  // gets the blank line and hint appended.
  for (const auto& [extra, first_line] : cases) {
    std::vector<std::string> argv = argv_with_contract({});
    argv.insert(argv.end(), extra.begin(), extra.end());
    EXPECT_EQ(usage_error(argv), first_line + "\nFor more information, try '--help'.\n") << extra[0];
  }
}

// Missing required options are listed one per line, in definition order, before the usage line.
// With only -s given, --endFrame is the one listed.
TEST(RunParser, MissingRequiredArgumentsAreListedWithTheUsage) {
  EXPECT_EQ(usage_error(argv_of({"--video", "v", "-p", "x_%04d.png", "-o", "o", "-s", "1"})),
            std::string("error: the following required arguments were not provided:\n  --endFrame <N>\n\n") +
                kRunUsage + "\n\nFor more information, try '--help'.\n");
  // With nothing given, all five required options are listed.
  EXPECT_EQ(usage_error(argv_of({})),
            std::string("error: the following required arguments were not provided:\n  --video <DIR>\n  "
                        "--prefix <PATTERN>\n  --outputdir <DIR>\n  --startFrame <N>\n  --endFrame <N>\n\n") +
                kRunUsage + "\n\nFor more information, try '--help'.\n");
}

// An unknown option gets a tip only when a defined name is close to it. '--start-frame' and
// '--startframe' point to '--startFrame', and '--text-prompt' points to '--text_prompt'; '-v' and
// '--xyzzy' get no tip. For '--text-prompt=dog' only the name before '=' is quoted. After '--'
// every word is positional, and the run command takes none, so even the real '--quiet' is refused.
// Flags given a joined value are refused with 'no more were expected'.
TEST(RunParser, UnknownArgumentsAndMisplacedValues) {
  // Both kinds of error in this table end with the usage line, unlike value errors.
  const std::string tail = std::string("\n") + kRunUsage + "\n\nFor more information, try '--help'.\n";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--start-frame", "1"},
       "error: unexpected argument '--start-frame' found\n\n  tip: a similar argument exists: '--startFrame'\n"},
      {{"--startframe", "1"},
       "error: unexpected argument '--startframe' found\n\n  tip: a similar argument exists: '--startFrame'\n"},
      {{"--text-prompt=dog"},
       "error: unexpected argument '--text-prompt' found\n\n  tip: a similar argument exists: '--text_prompt'\n"},
      {{"-v"}, "error: unexpected argument '-v' found\n"},
      {{"--xyzzy"}, "error: unexpected argument '--xyzzy' found\n"},
      {{"stray"}, "error: unexpected argument 'stray' found\n"},
      {{"--", "--quiet"}, "error: unexpected argument '--quiet' found\n"},
      {{"--quiet=true"}, "error: unexpected value 'true' for '--quiet' found; no more were expected\n"},
      {{"--selfcheck=yes"}, "error: unexpected value 'yes' for '--selfcheck' found; no more were expected\n"},
      {{"--verbose=2"}, "error: unexpected value '2' for '--verbose' found; no more were expected\n"},
      {{"--help=x"}, "error: unexpected value 'x' for '--help' found; no more were expected\n"},
  };
  for (const auto& [extra, head] : cases) {
    std::vector<std::string> argv = argv_with_contract({});
    argv.insert(argv.end(), extra.begin(), extra.end());
    EXPECT_EQ(usage_error(argv), head + tail) << extra[0];
  }
}

TEST(RunParser, AnArgumentStartingWithTwoDashesIsNeverAValue) {
  // The value option is left without its value rather than swallowing --quiet.
  std::vector<std::string> argv = argv_with_contract({"--text_prompt", "--quiet"});
  EXPECT_EQ(usage_error(argv),
            "error: a value is required for '--text_prompt <TEXT>' but none was supplied\n\n"
            "For more information, try '--help'.\n");
  // A single-dash word that is not a number is not a value either.
  EXPECT_EQ(usage_error(argv_with_contract({"--wprefix", "-x"})),
            "error: a value is required for '--wprefix <S>' but none was supplied\n\n"
            "For more information, try '--help'.\n");
  // A value option at the very end of argv has nothing to take, and reports the same missing-value
  // error.
  EXPECT_EQ(usage_error(argv_with_contract({"--models"})),
            "error: a value is required for '--models <DIR>' but none was supplied\n\n"
            "For more information, try '--help'.\n");
  // The joined forms carry any text, dashes included.
  auto joined = parse_cli(argv_with_contract({"--text_prompt=--quiet", "-w-x", "-g=--"}));
  ASSERT_TRUE(joined) << joined.error().text();
  EXPECT_EQ(joined->config.engine.text_prompt, "--quiet");
  EXPECT_EQ(joined->config.wprefix, "-x");
  EXPECT_EQ(joined->gpu, "--");
  // The '--quiet' inside the joined value was not read as the flag.
  EXPECT_FALSE(joined->quiet);
}

// Options read as text refuse bytes that are not valid UTF-8, and quote the value back with the
// bad byte replaced by U+FFFD.
TEST(RunParser, ArgumentBytesThatAreNotUnicode) {
  const std::string bad = "shot\xff_%05d.png";
  EXPECT_EQ(usage_error(argv_with_contract({"-p", bad})),
            "error: invalid value 'shot\xef\xbf\xbd_%05d.png' for '--prefix <PATTERN>': not valid UTF-8 text\n\n"
            "For more information, try '--help'.\n");
  auto path = parse_cli(argv_with_contract({"--models", "/m/\xfe"}));  // paths are any bytes
  ASSERT_TRUE(path);
  // The path's native form still holds the 0xfe byte exactly as given.
  EXPECT_EQ(path->models->native(), "/m/\xfe");
  // An enum option with a bad byte is refused as an invalid choice rather than a UTF-8 error. It
  // still gets the possible-values list and a similarity tip, here 'cpu'.
  EXPECT_EQ(usage_error(argv_with_contract({"--backend", "c\xffu"})),
            "error: invalid value 'c\xef\xbf\xbdu' for '--backend <BACKEND>'\n"
            "  [possible values: auto, tensorrt, cuda, mlx, coreml, cpu]\n\n"
            "  tip: a similar value exists: 'cpu'\n\n"
            "For more information, try '--help'.\n");
}

// A refused argument is quoted back to a terminal: its escape sequences must show, not
// set the window title or clear the screen.
TEST(RunParser, ControlCharactersInRefusedArgumentsAreShownEscaped) {
  const std::string title = "\x1b]0;PWNED\x07";
  const std::string clear = "\x1b[2J";
  const std::string usage = std::string("\n") + kRunUsage + "\n";
  const std::string hint = "\nFor more information, try '--help'.\n";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--bad" + title}, "error: unexpected argument '--bad\\u{1b}]0;PWNED\\u{7}' found\n" + usage},
      {{"--bad" + title + "=x"}, "error: unexpected argument '--bad\\u{1b}]0;PWNED\\u{7}' found\n" + usage},
      {{"-\x1b"}, "error: unexpected argument '-\\u{1b}' found\n" + usage},
      {{clear}, "error: unexpected argument '\\u{1b}[2J' found\n" + usage},
      {{"--", "a\tb\r\n\x7f\xc2\x9b"}, "error: unexpected argument 'a\\tb\\r\\n\\u{7f}\\u{9b}' found\n" + usage},
      {{"--quiet=" + clear},
       "error: unexpected value '\\u{1b}[2J' for '--quiet' found; no more were expected\n" + usage},
      {{"--help=" + clear}, "error: unexpected value '\\u{1b}[2J' for '--help' found; no more were expected\n" + usage},
      {{"--threads", clear},
       "error: invalid value '\\u{1b}[2J' for '--threads <N>': expected decimal digits, with at most a leading '+'\n"},
      {{"--threads", "9" + clear},
       "error: invalid value '9\\u{1b}[2J' for '--threads <N>': expected decimal digits, "
       "with at most a leading '+'\n"},
      {{"-p", "\x1b\xff"},
       "error: invalid value '\\u{1b}\xef\xbf\xbd' for '--prefix <PATTERN>': not valid UTF-8 text\n"},
      {{"--edge", "bicubi" + clear},
       "error: invalid value 'bicubi\\u{1b}[2J' for '--edge <EDGE>'\n  [possible values: bilinear, bicubic]\n\n"
       "  tip: a similar value exists: 'bicubic'\n"},
  };
  for (const auto& [extra, head] : cases) {
    std::vector<std::string> argv = argv_with_contract({});
    argv.insert(argv.end(), extra.begin(), extra.end());
    const std::string text = usage_error(argv);
    // On failure, the argument is printed through quoted_form rather than as raw text.
    EXPECT_EQ(text, head + hint) << quoted_form(extra.back());
    // Beyond the exact match, no raw ESC, BEL or DEL byte may remain anywhere in the rendered
    // text.
    EXPECT_EQ(text.find_first_of("\x1b\x07\x7f"), std::string::npos) << quoted_form(text);
  }
  // A reason that repeats the value is escaped with it.
  const args::Command cmd("tovarenix");
  // u8_parser is called directly with no option, so the option is shown as '...'. Its reason
  // repeats the value, and that copy is escaped too; 0..=255 is the range of the u8 it parses
  // into.
  auto refused = args::u8_parser().parse(cmd, nullptr, clear);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "error: invalid value '\\u{1b}[2J' for '...': \\u{1b}[2J is not in 0..=255\n\n"
            "For more information, try '--help'.\n");
}

// Help and version come back as errors so that parsing stops, but they carry exit status 0 and go
// to standard output. -h gives the short help and --help the long one. An unknown argument after
// --help is never reached, while one before it wins, as the last check shows: arguments are
// handled left to right.
TEST(RunParser, HelpAndVersionEndWithStatusZeroOnStandardOutput) {
  struct Case {
    std::vector<std::string> argv;
    args::ErrorKind kind;
    std::string text;
  };
  const auto cmd = Cli::command();
  const std::vector<Case> cases = {
      {argv_of({"-h"}), args::ErrorKind::DisplayHelp, cmd.help(false)},
      {argv_of({"--video", "v", "--help", "--bogus"}), args::ErrorKind::DisplayHelp, cmd.help(true)},
      {argv_of({"-V"}), args::ErrorKind::DisplayVersion, "tovarenix 0.1.5\n"},
      {argv_of({"--version"}), args::ErrorKind::DisplayVersion, "tovarenix 0.1.5\n"},
  };
  for (const auto& c : cases) {
    auto r = cmd.try_parse(c.argv);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().exit_code(), 0);
    EXPECT_TRUE(r.error().to_stdout());
    EXPECT_EQ(r.error().text(), c.text);
  }
  // An error before the help request is reported first.
  auto r = cmd.try_parse(argv_of({"--bogus", "--help"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), args::ErrorKind::UnknownArgument);
}

TEST(RunParser, HelpTexts) {
  // The short help (-h) and the long help (--help) are checked by expect_golden against the named
  // files.
  expect_golden("run_short_help.txt", Cli::command().help(false));
  expect_golden("run_long_help.txt", Cli::command().help(true));
}

// ---- value enums ----------------------------------------------------------------------------

TEST(ValueEnums, NamesAreMatchedExactlyAndHiddenValuesStillParse) {
  struct Case {
    std::string option;
    std::string value;
  };
  // 'null' parses even though Backend::Null is hidden from the listed values. Its underlying value
  // is 6, one past the six visible backends.
  auto cli = parse_cli(argv_with_contract({"--backend", "null"}));
  ASSERT_TRUE(cli);
  EXPECT_EQ(cli->config.engine.backend, Backend::Null);
  EXPECT_EQ(static_cast<int>(cli->config.engine.backend), 6);
  // values() is in enum order: entry i has underlying value i. Each name_of result must parse back
  // to the same enumerator.
  for (std::size_t i = 0; i < ValueEnum<Backend>::values().size(); ++i) {
    const auto v = ValueEnum<Backend>::values()[i];
    EXPECT_EQ(static_cast<std::size_t>(v), i);
    auto parsed = parse_cli(argv_with_contract({"--backend", std::string(name_of(v))}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->config.engine.backend, v);
  }
  EXPECT_EQ(ValueEnum<Backend>::visible_names(),
            (std::vector<std::string>{"auto", "tensorrt", "cuda", "mlx", "coreml", "cpu"}));
  EXPECT_EQ(ValueEnum<Precision>::visible_names(), (std::vector<std::string>{"auto", "fp32", "fp16", "int8"}));
  EXPECT_EQ(ValueEnum<InputColorSpace>::visible_names(),
            (std::vector<std::string>{"auto", "srgb", "linear", "acescg"}));
  EXPECT_EQ(ValueEnum<EdgeFilter>::visible_names(), (std::vector<std::string>{"bilinear", "bicubic"}));
  EXPECT_TRUE(ValueEnum<Backend>::possible_value(Backend::Null).hidden);
  // default_text gives the same lower-case name the parser accepts.
  EXPECT_EQ(default_text(Backend::Cpu), "cpu");
  EXPECT_EQ(default_text(EdgeFilter::Bicubic), "bicubic");
}

TEST(ValueEnums, InvalidValueErrorsWithTips) {
  const std::string hint = "\nFor more information, try '--help'.\n";
  const std::string backends = "  [possible values: auto, tensorrt, cuda, mlx, coreml, cpu]\n";
  // Names are matched case-sensitively and without trimming, so 'CPU' and 'cpu ' are refused.
  // 'TensorRT', 'cpu ', 'acesCG' and 'fp8' get a tip, while 'CPU', 'ACEScg' and 'nul' get none,
  // though 'nul' is one letter short of the hidden 'null'. An empty or absent enum value is a
  // missing value and still lists the choices.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--backend", "TensorRT"},
       "error: invalid value 'TensorRT' for '--backend <BACKEND>'\n" + backends +
           "\n  tip: a similar value exists: 'tensorrt'\n"},
      {{"--backend", "CPU"}, "error: invalid value 'CPU' for '--backend <BACKEND>'\n" + backends},
      {{"--backend", "cpu "},
       "error: invalid value 'cpu ' for '--backend <BACKEND>'\n" + backends +
           "\n  tip: a similar value exists: 'cpu'\n"},
      {{"--backend", "nul"}, "error: invalid value 'nul' for '--backend <BACKEND>'\n" + backends},
      {{"--inputcolorspace", "ACEScg"},
       "error: invalid value 'ACEScg' for '--inputcolorspace <INPUTCOLORSPACE>'\n"
       "  [possible values: auto, srgb, linear, acescg]\n"},
      {{"--inputcolorspace", "acesCG"},
       "error: invalid value 'acesCG' for '--inputcolorspace <INPUTCOLORSPACE>'\n"
       "  [possible values: auto, srgb, linear, acescg]\n\n  tip: a similar value exists: 'acescg'\n"},
      {{"--precision", "fp8"},
       "error: invalid value 'fp8' for '--precision <PRECISION>'\n  [possible values: auto, fp32, fp16, int8]\n\n"
       "  tip: a similar value exists: 'fp16'\n"},
      {{"--edge", ""},
       "error: a value is required for '--edge <EDGE>' but none was supplied\n"
       "  [possible values: bilinear, bicubic]\n"},
      {{"--edge"},
       "error: a value is required for '--edge <EDGE>' but none was supplied\n"
       "  [possible values: bilinear, bicubic]\n"},
  };
  for (const auto& [extra, head] : cases) {
    std::vector<std::string> argv = argv_with_contract({});
    argv.insert(argv.end(), extra.begin(), extra.end());
    EXPECT_EQ(usage_error(argv), head + hint) << extra.back();
  }
}

TEST(ValueEnums, ParserFunctionsWithoutAnOption) {
  const auto cmd = Cli::command();
  // The value parsers run here with a null option. On success they return the enum, and on failure
  // the option is named '...'.
  EXPECT_EQ(*parse_precision(cmd, nullptr, "int8"), Precision::Int8);
  EXPECT_EQ(*parse_input_color_space(cmd, nullptr, "linear"), InputColorSpace::Linear);
  EXPECT_EQ(*parse_edge_filter(cmd, nullptr, "bilinear"), EdgeFilter::Bilinear);
  auto bad = parse_backend(cmd, nullptr, "gpu");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), args::ErrorKind::InvalidValue);
  // rfind(prefix, 0) == 0 checks that the text begins with the prefix.
  EXPECT_EQ(bad.error().text().rfind("error: invalid value 'gpu' for '...'\n", 0), 0u);
}

TEST(Similarity, JaroScoresAndTheTieRule) {
  // Jaro averages matched/len1, matched/len2 and (matched - transpositions)/matched. MARTHA/MARHTA
  // has 6 matches and 1 transposition: (1 + 1 + 5/6)/3 = 0.9444. fp8/fp32 has 2 matches and none
  // transposed: (2/3 + 2/4 + 1)/3 = 0.7222, and fp16 scores the same.
  EXPECT_NEAR(args::jaro("MARTHA", "MARHTA"), 0.9444444, 1e-6);
  EXPECT_NEAR(args::jaro("fp8", "fp32"), 0.7222222, 1e-6);
  EXPECT_NEAR(args::jaro("fp8", "fp16"), 0.7222222, 1e-6);
  EXPECT_EQ(args::jaro("", ""), 1.0);
  EXPECT_EQ(args::jaro("a", ""), 0.0);
  // Case matters: CPU and cpu share no character, so the score is 0.
  EXPECT_EQ(args::jaro("CPU", "cpu"), 0.0);
  // Code points, not bytes: one accented letter is one character.
  EXPECT_NEAR(args::jaro("caf\xc3\xa9", "cafe"), args::jaro("cafx", "cafe"), 1e-12);
  // fp32 and fp16 tie at 0.7222 for 'fp8', and did_you_mean returns fp16, the later name in the
  // list. 'zzz' scores too low, so nothing is suggested.
  const std::vector<std::string> names = {"fp32", "fp16"};
  EXPECT_EQ(args::did_you_mean("fp8", names), "fp16");
  EXPECT_EQ(args::did_you_mean("zzz", names), std::nullopt);
}

TEST(DefaultTexts, ShortestFloatForms) {
  // Defaults are shown in short form: 4.0f as '4', and 0.1f, which is not exactly one tenth in
  // binary, as '0.1'.
  EXPECT_EQ(args::float_text(0.5f), "0.5");
  EXPECT_EQ(args::float_text(4.0f), "4");
  EXPECT_EQ(args::float_text(0.1f), "0.1");
}

// ---- tool-mode parsers ------------------------------------------------------------------------

TEST(SelfCheckParser, DefaultsAndRefusedRunOptions) {
  // Only --selfcheck is needed. The engine fields start at the same defaults as in the run parser.
  auto c = parse_selfcheck(argv_of({"--selfcheck"}));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(c->selfcheck);
  EXPECT_FALSE(c->models);
  EXPECT_FALSE(c->enginecache);
  EXPECT_EQ(c->engine.backend, Backend::Auto);
  EXPECT_EQ(c->engine.precision, Precision::Auto);
  EXPECT_EQ(c->engine.post_process.threshold, 0.5f);
  EXPECT_EQ(c->engine.post_process.edge, EdgeFilter::Bicubic);
  EXPECT_EQ(c->engine.post_process.alpha_gain, 4.0f);
  EXPECT_EQ(c->engine.threads, 0u);
  EXPECT_EQ(c->engine.text_prompt, "person");

  auto given = parse_selfcheck(argv_of({"--models", "m", "--backend", "null", "--text_prompt", "dog", "--selfcheck",
                                        "--threshold=0.3", "--alpha-gain", "2", "--edge", "bilinear"}));
  ASSERT_TRUE(given) << given.error().text();
  EXPECT_EQ(given->models, std::filesystem::path("m"));
  EXPECT_EQ(given->engine.backend, Backend::Null);
  EXPECT_EQ(given->engine.text_prompt, "dog");
  EXPECT_EQ(given->engine.post_process.threshold, 0.3f);

  // Run-only options and -V/--version do not exist in this command. Each is refused as an unknown
  // argument with status 2, followed by the command's own usage line, which has no required
  // options.
  const std::string usage = "Usage: tovarenix [OPTIONS]";
  // clang-format off
  for (const auto& extra : std::vector<std::vector<std::string>>{
           {"--video", "d"}, {"--quiet"}, {"--verbose"}, {"--read-lanes", "2"}, {"--encode-prompt", "cat"},
           {"-V"}, {"--version"}, {"-p", "x"}}) {
    // clang-format on
    std::vector<std::string> argv = argv_of({"--selfcheck"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = parse_selfcheck(argv);
    ASSERT_FALSE(r) << extra[0];
    EXPECT_EQ(r.error().kind(), args::ErrorKind::UnknownArgument) << extra[0];
    EXPECT_EQ(r.error().exit_code(), 2);
    EXPECT_EQ(r.error().text().rfind("error: unexpected argument '" + extra[0] + "' found\n", 0), 0u)
        << r.error().text();
    EXPECT_NE(r.error().text().find("\n" + usage + "\n"), std::string::npos);
  }
  // The tool parsers share the run parser's value rules.
  for (const auto& extra :
       std::vector<std::vector<std::string>>{{"--threads", "x"},
                                             {"--threads", std::to_string(max_intra_op_threads() + 1)},
                                             {"--threshold", "nan"},
                                             {"--alpha-gain", "inf"}}) {
    std::vector<std::string> argv = argv_of({"--selfcheck"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto bad = parse_selfcheck(argv);
    ASSERT_FALSE(bad) << extra[0] << " " << extra[1];
    EXPECT_EQ(bad.error().kind(), args::ErrorKind::InvalidValue) << extra[0];
    EXPECT_EQ(bad.error().exit_code(), 2);
  }
  // The encode parser applies the same thread cap.
  auto many = parse_encode(argv_of({"--encode-prompt", "a", "--threads", std::to_string(max_intra_op_threads() + 1)}));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().kind(), args::ErrorKind::InvalidValue);
}

TEST(SelfCheckParser, HelpTexts) {
  // The long help reached through --help arrives as the error text, while the short help is
  // rendered straight from the command.
  auto r = SelfCheckCli::command().try_parse(argv_of({"--selfcheck", "--help"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), args::ErrorKind::DisplayHelp);
  expect_golden("selfcheck_long_help.txt", r.error().text());
  expect_golden("selfcheck_short_help.txt", SelfCheckCli::command().help(false));
}

TEST(EncodePromptParser, ValuesDefaultsAndRefusals) {
  // Encode-prompt differs from self-check in its default backend: cpu, value 5, rather than auto.
  auto c = parse_encode(argv_of({"--encode-prompt", "a", "--encode-prompt", "b, c and d"}));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->encode_prompt, (std::vector<std::string>{"a", "b, c and d"}));
  EXPECT_EQ(c->engine.backend, Backend::Cpu);
  EXPECT_EQ(static_cast<int>(c->engine.backend), 5);
  EXPECT_EQ(c->engine.precision, Precision::Auto);
  EXPECT_EQ(c->engine.threads, 0u);
  EXPECT_FALSE(c->models);

  // The hidden null backend is accepted here too.
  auto null_backend = parse_encode(argv_of({"--encode-prompt", "a", "--backend", "null"}));
  ASSERT_TRUE(null_backend);
  EXPECT_EQ(null_backend->engine.backend, Backend::Null);

  // clang-format off
  for (const auto& extra : std::vector<std::vector<std::string>>{
           {"--threshold", "1"}, {"--edge", "bilinear"}, {"--alpha-gain", "1"}, {"--text_prompt", "x"},
           {"--selfcheck"}, {"--version"}}) {
    // clang-format on
    std::vector<std::string> argv = argv_of({"--encode-prompt", "a"});
    // Post-process options, --text_prompt, --selfcheck and --version belong to other commands, so
    // this parser treats them as unknown.
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = parse_encode(argv);
    ASSERT_FALSE(r) << extra[0];
    EXPECT_EQ(r.error().kind(), args::ErrorKind::UnknownArgument) << extra[0];
  }
  // --encode-prompt given last has no value to take.
  auto last = parse_encode(argv_of({"--models", "m", "--encode-prompt"}));
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().text(),
            "error: a value is required for '--encode-prompt <TEXT>' but none was supplied\n\n"
            "For more information, try '--help'.\n");
  // The encode parser shows the same list of possible backend values.
  auto backend = parse_encode(argv_of({"--encode-prompt", "a", "--backend", "gpu"}));
  ASSERT_FALSE(backend);
  EXPECT_NE(backend.error().text().find("[possible values: auto, tensorrt, cuda, mlx, coreml, cpu]"),
            std::string::npos);
}

TEST(EncodePromptParser, HelpTexts) {
  expect_golden("encode_short_help.txt", EncodePromptCli::command().help(false));
  expect_golden("encode_long_help.txt", EncodePromptCli::command().help(true));
}

// Each engine option a tool parser takes reaches its field, and each folder its own.
TEST(ToolParsers, EveryEngineOptionReachesItsField) {
  // clang-format off
  const std::vector<std::string> shared = {"--models", "M", "--enginecache", "E", "--backend", "null",
                                           "--precision", "fp16", "--threads", "3"};
  // clang-format on
  EngineOptions engine;
  // The expected EngineOptions starts default-constructed and gets only the shared options'
  // values. The parsed record must equal it as a whole, so every field the encode parser leaves
  // alone must match EngineOptions' own defaults.
  engine.backend = Backend::Null;
  engine.precision = Precision::Fp16;
  engine.threads = 3;

  std::vector<std::string> encode_argv = argv_of({"--encode-prompt", "a"});
  encode_argv.insert(encode_argv.end(), shared.begin(), shared.end());
  auto encode = parse_encode(encode_argv);
  ASSERT_TRUE(encode) << encode.error().text();
  EXPECT_EQ(encode->engine, engine);
  EXPECT_EQ(encode->models, std::filesystem::path("M"));
  EXPECT_EQ(encode->enginecache, std::filesystem::path("E"));

  std::vector<std::string> check_argv = argv_of(
      {"--selfcheck", "--threshold", "0.25", "--edge", "bilinear", "--alpha-gain", "2", "--text_prompt", "dog"});
  check_argv.insert(check_argv.end(), shared.begin(), shared.end());
  auto check = parse_selfcheck(check_argv);
  ASSERT_TRUE(check) << check.error().text();
  // Self-check also takes the post-process and prompt options, so the expected record is extended
  // with them before comparing.
  engine.post_process.threshold = 0.25f;
  engine.post_process.edge = EdgeFilter::Bilinear;
  engine.post_process.alpha_gain = 2.0f;
  engine.text_prompt = "dog";
  EXPECT_EQ(check->engine, engine);
  EXPECT_EQ(check->models, std::filesystem::path("M"));
  EXPECT_EQ(check->enginecache, std::filesystem::path("E"));
}

// A help text that sends the reader to a source file must send them somewhere that
// holds what it promises: every cited file exists, and the one cited for why the Core
// ML EP is no provider says so, and where `coreml` runs instead.
TEST(HelpTexts, CitedSourceFilesHoldWhatTheHelpPromises) {
  // Captures each backticked path beginning with src/ in the three long help texts.
  const std::regex cited("`(src/[^`]+)`");
  std::map<std::string, std::string> files;
  for (const auto& help :
       {Cli::command().help(true), SelfCheckCli::command().help(true), EncodePromptCli::command().help(true)}) {
    for (auto it = std::sregex_iterator(help.begin(), help.end(), cited); it != std::sregex_iterator(); ++it) {
      const std::string file = (*it)[1];
      // Each cited path is opened under TVX_SOURCE_DIR.
      std::ifstream in(std::string(TVX_SOURCE_DIR) + "/" + file);
      ASSERT_TRUE(in) << file << " is cited by a help text";
      std::ostringstream text;
      text << in.rdbuf();
      // Comments read as running text, whatever their line breaks.
      files[file] = std::regex_replace(text.str(), std::regex("\n *// *"), " ");
    }
  }
  // The long run help must contain this exact sentence, and the cited file must back it with both
  // phrases below.
  const std::string mlx_help = "see `src/engine/mlx_sidecar.cpp` for why the Core ML EP is not one either";
  ASSERT_NE(Cli::command().help(true).find(mlx_help), std::string::npos);
  // operator[] yields an empty string for a file that was never cited, so both searches would then
  // find nothing.
  const std::string& sidecar = files["src/engine/mlx_sidecar.cpp"];
  EXPECT_NE(sidecar.find("Core ML provider"), std::string::npos);
  EXPECT_NE(sidecar.find("`--backend coreml` runs the ONNX graphs on ONNX Runtime's CPU provider"), std::string::npos);
}

// ---- reading the records ----------------------------------------------------------------------

TEST(RecordErrors, AnAbsentFieldIsRenderedAgainstItsParser) {
  // format_error renders a record-reading error in each command's style, with its usage line and
  // hint. The encode usage shows its one required option, and the run usage shows all five.
  const std::string hint = "\n\nFor more information, try '--help'.\n";
  EXPECT_EQ(SelfCheckCli::format_error(missing_field("threshold")).text(),
            "error: the following required argument was not provided: threshold\n\nUsage: tovarenix [OPTIONS]" + hint);
  EXPECT_EQ(EncodePromptCli::format_error(missing_field("backend")).text(),
            "error: the following required argument was not provided: backend\n\n"
            "Usage: tovarenix [OPTIONS] --encode-prompt <TEXT>" +
                hint);
  auto run = Cli::format_error(missing_field("video"));
  EXPECT_EQ(run.text(),
            "error: the following required argument was not provided: video\n\n" + std::string(kRunUsage) + hint);
  // Rendered record errors are usage errors: status 2, written to standard error.
  EXPECT_EQ(run.exit_code(), 2);
  EXPECT_FALSE(run.to_stdout());

  // A field removed before reading the record is the same error.
  auto m = Cli::command().try_parse(argv_with_contract({}));
  ASSERT_TRUE(m);
  // remove_one takes the value out of the matches, so from_matches then finds threshold absent.
  m->remove_one<float>("threshold");
  auto cli = Cli::from_matches(*m);
  ASSERT_FALSE(cli);
  // Straight from from_matches the error is not yet rendered: bare text with no 'error:' prefix,
  // usage or hint, which format_error adds.
  EXPECT_FALSE(cli.error().is_rendered());
  EXPECT_EQ(cli.error().text(), "the following required argument was not provided: threshold");
}

TEST(RecordErrorsDeathTest, ReadingWithAnotherTypeStopsTheProcess) {
  // The threadsafe style re-runs the test binary for each death check instead of forking the
  // current process state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto m = Cli::command().try_parse(argv_with_contract({}));
  ASSERT_TRUE(m);
  // Reading a float-defined value as double ends the process with a mismatch message rather than
  // returning an error.
  EXPECT_DEATH(m->remove_one<double>("threshold"),
               "Mismatch between definition and access of `threshold`. Could not read the value as");
  // This check matches only up to the key name, so the text after it may be anything.
  EXPECT_DEATH(m->remove_one<float>("start-frame"), "Mismatch between definition and access of `start-frame`. ");
}

}  // namespace
}  // namespace tvx
