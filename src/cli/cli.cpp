/*
 * Defines the tool's command-line parsers: the run parser in Cli, plus SelfCheckCli and
 * EncodePromptCli, two smaller tool-mode parsers without the required run arguments. Each has a
 * define_options or command that declares options with help and shown defaults. Each also has a
 * from_matches that moves every matched value into a field of its record, stopping at the first
 * absent one. Options used by several parsers are declared once in visit_shared, paired with the
 * record field they fill, so one declaration supplies both the default shown in help and the id
 * read back. format_error rebuilds the parser's command to render an error.
 */
#include "cli/cli.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <span>

#include "cli/args_values.h"
#include "cli/value_enums.h"
#include "platform/processors.h"

namespace tvx {

namespace {

using args::Arg;

// A long help is the short help as a sentence, then one further paragraph.
std::string more(std::string_view help, std::string_view paragraph) {
  // For example, help "Say more" and paragraph "P" give "Say more.\n\nP".
  return std::string(help) + ".\n\n" + std::string(paragraph);
}

// The short help is always set. A long help is added only with a non-empty paragraph, so a shared
// option given no text gets no long help.
Arg with_help(Arg a, std::string_view help, std::string_view paragraph = {}) {
  a.with_help(std::string(help));
  if (!paragraph.empty()) a.with_long_help(more(help, paragraph));
  return a;
}

// The help shows a record's default values as they read on the command line, and
// the parser reads that text back as the value of an option that was not given.
std::string shown(float value) { return args::float_text(value); }
// Sizes and strings have their own shown text; an enum uses default_text from its value table.
std::string shown(std::size_t value) { return std::to_string(value); }
std::string shown(const std::string& value) { return value; }
template <class Enum>
std::string shown(Enum value) {
  return default_text(value);
}

args::ValueParser threads_parser() {
  // The limit is computed each time the parser is built, from this machine's processor count.
  return args::size_parser_up_to(max_intra_op_threads(), "the most threads this machine can use");
}

args::ValueParser read_lanes_parser() {
  return args::size_parser_up_to(max_read_lanes(), "the most read lanes this machine can use");
}

// The alpha gain multiplies logits: an infinite one makes 0 x inf, a NaN matte.
args::ValueParser gain_parser() { return args::f32_parser(/*finite_only=*/true); }

constexpr std::string_view kRunAbout = "Matte a numbered frame sequence with SAM 3 and a text prompt.";
constexpr std::string_view kRunLongAboutMore =
    "Reads EXR, JPG or PNG frames from a directory and writes one 8-bit grayscale PNG matte per frame "
    "(alpha carried as luminance). Invoked once per sequence, never per frame. The exit code is the "
    "contract: 0 means every requested frame was matted.";

// Moves the value of option `id` into `field`; an absent one is the missing-argument
// error.
template <class T>
std::optional<args::Error> take(args::Matches& m, std::string_view id, T& field) {
  // remove_one yields no value when the id is absent. For std::optional fields, the overload below
  // is chosen instead.
  auto v = m.remove_one<T>(id);
  if (!v) return missing_field(id);
  field = std::move(*v);
  return std::nullopt;
}

// An option without a default may stay absent.
template <class T>
std::optional<args::Error> take(args::Matches& m, std::string_view id, std::optional<T>& field) {
  // Chosen for std::optional fields as the more specialised overload. An absent option leaves the
  // field empty and is never an error.
  field = m.remove_one<T>(id);
  return std::nullopt;
}

// ---- Options more than one parser takes ---------------------------------------------------

// Each is declared once, in visit_shared, with the field its value fills. A parser adds
// the ones it has in its own order, with its own help text or none, and shows its own
// record's value as the default.
enum class SharedOption { Models, EngineCache, TextPrompt, Backend, Precision, Threshold, Edge, AlphaGain, Threads };

// Cli keeps its engine options inside config, while the tool-mode records keep them as engine.
// These overloads let visit_shared reach either.
EngineOptions& engine_of(Cli& c) { return c.config.engine; }
const EngineOptions& engine_of(const Cli& c) { return c.config.engine; }
template <class ToolMode>
auto& engine_of(ToolMode& c) {
  return c.engine;
}

// Calls visit(option, field): the option as every parser declares it, without default
// or help, and the field of record `c` that takes its value.
template <class Record, class Visit>
auto visit_shared(SharedOption option, Record& c, Visit visit) {
  using namespace args;
  // With an auto return type, every case must return one type: an Arg for shared_arg, an optional
  // error for take.
  auto& engine = engine_of(c);
  switch (option) {
    // Models and EngineCache fill fields of the record itself; the other options fill engine
    // options.
    case SharedOption::Models: return visit(value_arg("models", "models", "DIR", path_parser()), c.models);
    case SharedOption::EngineCache:
      return visit(value_arg("enginecache", "enginecache", "DIR", path_parser()), c.enginecache);
    case SharedOption::TextPrompt:
      return visit(value_arg("text_prompt", "text_prompt", "TEXT", text_parser()), engine.text_prompt);
    case SharedOption::Backend:
      return visit(value_arg("backend", "backend", "BACKEND", backend_parser()), engine.backend);
    case SharedOption::Precision:
      return visit(value_arg("precision", "precision", "PRECISION", precision_parser()), engine.precision);
    case SharedOption::Threshold:
      // Threshold uses the plain float parser, so an infinite value is accepted while NaN is still
      // refused.
      return visit(value_arg("threshold", "threshold", "F", f32_parser()), engine.post_process.threshold);
    case SharedOption::Edge:
      return visit(value_arg("edge", "edge", "EDGE", edge_filter_parser()), engine.post_process.edge);
    case SharedOption::AlphaGain:
      // Only the alpha gain uses gain_parser, which also refuses infinities.
      return visit(value_arg("alpha_gain", "alpha-gain", "F", gain_parser()), engine.post_process.alpha_gain);
    case SharedOption::Threads: return visit(value_arg("threads", "threads", "N", threads_parser()), engine.threads);
  }
  // Every option has its case above, and an option added without one fails the
  // scripts' builds (-Wswitch): no value is ever read as another option.
  std::abort();
}

// A folder has no default: the entry point picks one when it is absent.
void show_default(Arg& /*folder*/, const std::optional<std::filesystem::path>& /*absent*/) {}
// Every field except an optional folder shows its record value, which the parser reads back when
// the option is absent.
template <class T>
void show_default(Arg& a, const T& value) {
  a.with_default(shown(value));
}

template <class Record>
Arg shared_arg(SharedOption option, const Record& defaults) {
  // The Arg is taken by value, given its default and returned, so shared_arg yields the
  // declaration without help.
  return visit_shared(option, defaults, [](Arg a, const auto& field) {
    show_default(a, field);
    return a;
  });
}

template <class Record>
std::optional<args::Error> take(args::Matches& m, SharedOption option, Record& c) {
  // The id comes from the same declaration as the field, so declaring and reading a shared option
  // can never use different ids.
  return visit_shared(option, c, [&m](const Arg& a, auto& field) { return take(m, a.id, field); });
}

// A shared option as one parser takes it, with that parser's help text or none.
struct SharedUse {
  // The shared option a parser takes.
  SharedOption option;
  // Left empty, the option is added with empty help text and no long help.
  std::string_view help = {};
};

template <class Record>
void add_shared(args::Command& cmd, std::span<const SharedUse> uses, const Record& defaults) {
  // Options appear in help in the order of uses.
  for (const SharedUse& u : uses) cmd.arg(with_help(shared_arg(u.option, defaults), u.help));
}

template <class Record>
std::optional<args::Error> take(args::Matches& m, std::span<const SharedUse> uses, Record& c) {
  for (const SharedUse& u : uses) {
    // Stops at the first absent value; later options in uses are not read.
    if (auto missing = take(m, u.option, c)) return missing;
  }
  return std::nullopt;
}

}  // namespace

std::size_t max_intra_op_threads() {
  // At least 64, or four per processor: 24 processors give 96, and an unknown count counts as 0,
  // giving 64.
  return std::max<std::size_t>(64, std::size_t{4} * available_processors().value_or(0));
}

// At least 16, or two per processor: 12 processors give 24.
std::size_t max_read_lanes() { return std::max<std::size_t>(16, std::size_t{2} * available_processors().value_or(0)); }

args::Error missing_field(std::string_view id) {
  // A plain error, not rendered through a command, that names the absent id.
  return args::Error::plain(args::ErrorKind::MissingRequired,
                            "the following required argument was not provided: " + std::string(id));
}

// ---- Cli --------------------------------------------------------------------------------

args::Command Cli::define_options(args::Command cmd) {
  using namespace args;
  // A default-constructed record supplies the defaults that help shows and that the parser reads
  // back.
  const Cli defaults;
  // The long help of --quality, with kParserName inserted as the parser's name.
  const std::string quality_more =
      "`tamsel.py`'s `fetchreel` builds `tamselargs = [\"-q\", \"0\", \"-g\", gpu]` in the `else` branch "
      "\u2014 the branch a new engine name falls into unless someone adds a case for it. So this is not a "
      "flag we might one day be sent; it is one we are **always** sent, and without it the very first "
      "call Veltrask makes is a " +
      std::string(kParserName) +
      " usage error and a non-zero exit. Verified 2026-08-17 against a real KAVRIL invocation.";

  // The three ignored options are not required; from_matches stores their text in optional fields
  // and nothing here reads it further.
  cmd.arg(with_help(value_arg("network", "network", "NAME", text_parser()), "Engine name, accepted and ignored",
                    "Veltrask passes the name of the engine it thinks it is running. Nothing about our behaviour "
                    "depends on it, but rejecting an argument the caller always sends would make the tool "
                    "uncallable."));
  // Takes -q as well as --quality. The value is parsed as text, not as a number, so any value is
  // accepted.
  cmd.arg(with_help(value_arg("quality", "quality", "N", text_parser()).with_short('q'),
                    "Quality, accepted and ignored. Veltrask sends `-q 0` to every engine it does not "
                    "special-case, and this is one of those",
                    quality_more));
  // Stored as text only; nothing here passes it to --backend.
  cmd.arg(
      with_help(value_arg("gpu", "gpu", "0|1", text_parser()).with_short('g'),
                "Use the GPU, accepted and ignored. `1` on Windows, `0` elsewhere, from the same `tamselargs` line",
                "**Not** wired to `--backend`, deliberately. Veltrask sends `-g 0` on macOS and Linux because the "
                "engines it ships have no GPU build there, which is a statement about *those* engines rather than a "
                "request that we run on the CPU; `--backend auto` already takes the best thing this machine actually "
                "has. Whether M10 should honour it as an override is a question for M10, with a measurement behind "
                "it."));
  // The five required run arguments start here. Parsing fails without any of them, which is why
  // the tool modes have parsers of their own.
  cmd.arg(with_help(value_arg("video", "video", "DIR", path_parser()).as_required(),
                    "Directory holding the extracted frames. Never a movie file"));
  cmd.arg(with_help(value_arg("prefix", "prefix", "PATTERN", text_parser()).with_short('p').as_required(),
                    "Input filename pattern, e.g. `46CA1E60D9_PNG_%05d.png`",
                    "Used verbatim. Veltrask derives the prefix from the source directory's basename, and "
                    "skewpace and cine takes derive it differently, so re-deriving it here would be wrong in "
                    "exactly the cases nobody tests."));
  cmd.arg(with_help(value_arg("outputdir", "outputdir", "DIR", path_parser()).with_short('o').as_required(),
                    "Where the mattes go. Created if it does not exist"));
  // Frame numbers parse as u32, so a negative number other than -0 is refused.
  cmd.arg(with_help(value_arg("start_frame", "startFrame", "N", u32_parser()).with_short('s').as_required(),
                    "First frame number, inclusive. Veltrask always sends 1001"));
  cmd.arg(with_help(value_arg("end_frame", "endFrame", "N", u32_parser()).with_short('e').as_required(),
                    "Last frame number, inclusive",
                    "If the inputs stop before this, the run is truncated at the first missing frame with a "
                    "warning rather than failed \u2014 the frames that exist are still worth matting."));
  // The default is the record's own string, set directly rather than through shown.
  cmd.arg(with_help(
      value_arg("wprefix", "wprefix", "S", text_parser()).with_short('w').with_default(defaults.config.wprefix),
      "Output filename prefix. The caller looks for `frame_%05d.png` and nothing else"));
  // Shared options take their default from the Cli record through shared_arg, then get this
  // parser's help.
  cmd.arg(with_help(shared_arg(SharedOption::TextPrompt, defaults), "What to matte, in words",
                    "Underscored because that is the spelling Silhouettor takes and Veltrask sends "
                    "(`tamsel.py:1561`). The value comes from the `cutout_phrase` setting."));
  cmd.arg(with_help(shared_arg(SharedOption::Models, defaults),
                    "Where the SAM 3 ONNX assets live. Defaults to `models/` beside this executable",
                    "Beside the executable rather than relative to the working directory, because Veltrask "
                    "sets the cwd per engine and promises nothing about it. `TOVARENIX_MODELS` overrides."));
  cmd.arg(with_help(shared_arg(SharedOption::EngineCache, defaults), "Where built TensorRT engines are cached",
                    "Defaults to a per-user cache directory, never beside the executable: the production "
                    "install lives under Program Files, and a cache that cannot be written turns every run "
                    "into a first run."));
  cmd.arg(with_help(shared_arg(SharedOption::Backend, defaults), "Which execution provider to run on"));
  cmd.arg(with_help(shared_arg(SharedOption::Threshold, defaults),
                    "Instance score below which a detection is left out of the matte",
                    "The score is `sigmoid(instance logit) * sigmoid(presence logit)`, so it already accounts "
                    "for whether the prompt appears in the frame at all."));
  // Edge uses an enum parser, so its default is shown through default_text.
  cmd.arg(with_help(shared_arg(SharedOption::Edge, defaults), "Which filter carries the mask logits up to the plate",
                    "The decoder's mask grid is 288x288 and the plate is up to 4096x2160, so this is a 7x to "
                    "14x upscale and the filter draws most of the matte's edge. PROJECTPLAN \u00a77.6 calls "
                    "edge quality the open question of this project; M9 measured both on nine takes."));
  cmd.arg(with_help(
      shared_arg(SharedOption::AlphaGain, defaults), "Gain applied to the mask logits before the sigmoid",
      "SAM 3's mask head is trained to be thresholded at zero, not to produce alpha, so `sigmoid(logit)` is a "
      "decision function rather than a calibrated opacity: on a large subject the *interior* of the matte "
      "settles around 216 of 255, and a plate composited through it is visibly transparent. The gain is what "
      "makes the interior opaque while leaving the edge soft \u2014 it cannot move the matte's outline, "
      "because `sigmoid(k*x)` crosses 0.5 exactly where `sigmoid(x)` does. M9 chose the default on nine "
      "takes; 1 reproduces every measurement taken before M9."));
  cmd.arg(with_help(shared_arg(SharedOption::Threads, defaults),
                    "Intra-op threads per ONNX Runtime session. 0 lets the runtime choose"));
  // Not shared: only the run parser takes it, with its limit from max_read_lanes.
  cmd.arg(with_help(
      value_arg("read_lanes", "read-lanes", "N", read_lanes_parser()).with_default(shown(defaults.config.read_lanes)),
      "How many frames are decoded at once. 0 picks a number from the core count",
      "Reading is several threads because at 4K one was not enough. More is not better: past the point where "
      "the device thread always has a frame waiting, another reader only takes cycles from it \u2014 M7 "
      "measured twelve lanes as slower than eight, with the device thread's own median rising as the sweep "
      "went up. The right number is a fact about a machine, a filesystem and a format, so it is measurable "
      "here rather than only changeable by rebuilding."));
  cmd.arg(with_help(shared_arg(SharedOption::Precision, defaults),
                    "Which model weights to load. `auto` follows the backend, which is nearly always right; the others "
                    "exist so a benchmark can vary precision and backend separately"));
  // from_matches reads flags with the non-optional take. A flag left off must therefore still
  // leave a value in the matches, or the run fails as missing.
  cmd.arg(with_help(flag_arg("allow_unknown_words", "allow-unknown-words"),
                    "Matte a prompt containing words the model's vocabulary does not have, instead of refusing it",
                    "The check exists because a misspelled prompt encodes perfectly well and returns a take of "
                    "black mattes; this is the way out when the word is real and the vocabulary simply lacks "
                    "it."));
  // The default colour space is shown through the enum overload of shown.
  cmd.arg(with_help(value_arg("inputcolorspace", "inputcolorspace", "INPUTCOLORSPACE", input_color_space_parser())
                        .with_default(shown(defaults.config.inputcolorspace)),
                    "What the input pixel values mean. `auto` infers from the extension",
                    "EXR only \u2014 PNG and JPEG are already display-referred, and re-transferring them because "
                    "a flag said so would wash the plate out."));
  cmd.arg(with_help(flag_arg("legacy_exr_normalize", "legacy-exr-normalize"),
                    "Convert EXR the way the Python engines do: stretch each frame's own min-to-max range "
                    "across 0-255, instead of applying a fixed transfer",
                    "For comparing matte quality against those engines on identical frames, and nothing else. "
                    "It is temporally unstable by construction \u2014 anything that changes the brightest or "
                    "darkest sample in a frame re-scales every other pixel in it, so the same object arrives "
                    "at the model differently from one frame to the next."));
  // A count, whose value fills c.verbose.
  cmd.arg(with_help(count_arg("verbose", "verbose"),
                    "Say more. Once adds a live progress line with a time estimate; twice adds per-stage "
                    "diagnostics",
                    "Long-only: `-v`, `-q` and `-g` already mean other things to the sibling matting engines "
                    "Veltrask drives, and `-s` and `-e` are frame numbers here."));
  // Nothing in this parser makes --quiet and --verbose conflict; both are read as plain options.
  cmd.arg(with_help(flag_arg("quiet", "quiet"), "Say nothing but warnings and errors",
                    "Wins over `--verbose` rather than conflicting with it, because a wrapper script that "
                    "appends `--quiet` to a command line it did not write should get a quiet run, not a usage "
                    "error."));
  // In this parser the required run options still apply. SelfCheckCli below accepts --selfcheck
  // without them.
  cmd.arg(with_help(flag_arg("selfcheck", "selfcheck"),
                    "Print this machine's GPU, libraries, engine cache and a fixed benchmark, then exit 0",
                    "Needs none of the arguments above \u2014 no sequence, no frame range \u2014 because the "
                    "point of it is to be run on a machine that has no footage on it. `--models`, "
                    "`--enginecache`, `--backend`, `--precision`, `--threshold` and `--text_prompt` are "
                    "honoured if you pass them."));
  // Repeatable; from_matches gathers every occurrence with remove_many.
  cmd.arg(with_help(append_arg("encode_prompt", "encode-prompt", "TEXT", text_parser()),
                    "Encode prompts into `<models>/prompts/` and exit 0 \u2014 a packaging step, not a run",
                    "A prompt found there needs no text encoder, which is 707 MB of the 1283 MB model set "
                    "(`doc/reports/M8_shipset_discovery.md`). Repeat the flag for each prompt. Needs none of "
                    "the sequence arguments; `--models`, `--backend` and `--precision` are honoured."));
  // kRunAbout leads both the short and the long about text.
  cmd.version(std::string(kVersion));
  cmd.about(std::string(kRunAbout));
  cmd.long_about(std::string(kRunAbout) + "\n\n" + std::string(kRunLongAboutMore));
  return cmd;
}

// Builds a fresh command on each call; format_error uses it to render errors against the same
// options.
args::Command Cli::command() { return define_options(args::Command("tovarenix")); }

// Each option's value into the record's field (an id and a field, or shared options and
// the record); the first absent one is the error.
#define TVX_TAKE(option, into) \
  if (auto missing = take(m, option, into)) return fail(std::move(*missing));

// The three ignored options go straight into optional fields, without TVX_TAKE.
Result<Cli, args::Error> Cli::from_matches(args::Matches& m) {
  Cli c;
  RunConfig& run = c.config;
  c.network = m.remove_one<std::string>("network");
  c.quality = m.remove_one<std::string>("quality");
  c.gpu = m.remove_one<std::string>("gpu");
  // Each TVX_TAKE returns the first absent value as an error. The order here need not follow the
  // declaration order, since each value is removed by its id.
  TVX_TAKE("video", run.video)
  TVX_TAKE("prefix", run.prefix)
  TVX_TAKE("outputdir", run.outputdir)
  TVX_TAKE("start_frame", run.start_frame)
  TVX_TAKE("end_frame", run.end_frame)
  TVX_TAKE("wprefix", run.wprefix)
  TVX_TAKE(SharedOption::TextPrompt, c)
  TVX_TAKE(SharedOption::Models, c)
  TVX_TAKE(SharedOption::EngineCache, c)
  TVX_TAKE(SharedOption::Backend, c)
  TVX_TAKE(SharedOption::Threshold, c)
  TVX_TAKE(SharedOption::Edge, c)
  TVX_TAKE(SharedOption::AlphaGain, c)
  TVX_TAKE(SharedOption::Threads, c)
  TVX_TAKE("read_lanes", run.read_lanes)
  TVX_TAKE(SharedOption::Precision, c)
  TVX_TAKE("allow_unknown_words", c.config.engine.allow_unknown_words)
  TVX_TAKE("inputcolorspace", run.inputcolorspace)
  TVX_TAKE("legacy_exr_normalize", run.legacy_exr_normalize)
  TVX_TAKE("verbose", c.verbose)
  TVX_TAKE("quiet", c.quiet)
  TVX_TAKE("selfcheck", c.selfcheck)
  c.encode_prompt = m.remove_many<std::string>("encode_prompt");
  return c;
}

// Renders against a freshly built run command.
args::Error Cli::format_error(args::Error error) { return std::move(error).formatted(command()); }

// ---- SelfCheckCli ---------------------------------------------------------------------------

namespace {
// These carry no help text, so the self-check help shows only names and record defaults, in this
// order.
constexpr std::array<SharedUse, 9> kSelfCheckShared = {{
    {SharedOption::Models},
    {SharedOption::EngineCache},
    {SharedOption::Backend},
    {SharedOption::Precision},
    {SharedOption::Threshold},
    {SharedOption::Edge},
    {SharedOption::AlphaGain},
    {SharedOption::Threads},
    {SharedOption::TextPrompt},
}};
}  // namespace

args::Command SelfCheckCli::define_options(args::Command cmd) {
  // No required run option is declared here, so --selfcheck alone parses.
  cmd.arg(args::flag_arg("selfcheck", "selfcheck"));
  // Shown defaults come from a default-constructed SelfCheckCli.
  add_shared(cmd, kSelfCheckShared, SelfCheckCli{});
  cmd.about("Print this machine's GPU facts and a fixed benchmark");
  cmd.long_about(
      "The tool-own arguments `--selfcheck` understands, and nothing else.\n\n"
      "A second parser rather than making the contract arguments optional, deliberately. The five Veltrask "
      "always sends \u2014 `--video`, `-p`, `--outputdir`, `--startFrame`, `--endFrame` \u2014 are required, and "
      "M1's tests assert that they are. Relaxing them so that one diagnostic flag can be used without them "
      "would weaken the check that matters on every real invocation, to make one that is never part of a "
      "take more convenient.");
  return cmd;
}

args::Command SelfCheckCli::command() { return define_options(args::Command("tovarenix")); }

Result<SelfCheckCli, args::Error> SelfCheckCli::from_matches(args::Matches& m) {
  SelfCheckCli c;
  // The flag first, then the nine shared options in table order.
  TVX_TAKE("selfcheck", c.selfcheck)
  TVX_TAKE(kSelfCheckShared, c)
  return c;
}

args::Error SelfCheckCli::format_error(args::Error error) { return std::move(error).formatted(command()); }

// ---- EncodePromptCli --------------------------------------------------------------------------

EngineOptions EncodePromptCli::engine_defaults() {
  // Sets the CPU backend on otherwise default engine options.
  EngineOptions o;
  o.backend = Backend::Cpu;
  return o;
}

namespace {
// Only Backend carries its own help here; the other four are added with no help text.
constexpr std::array<SharedUse, 5> kEncodePromptShared = {{
    {SharedOption::Models},
    {SharedOption::EngineCache},
    {SharedOption::Backend,
     "Which provider encodes them. The features are the same either way; CPU is the one that needs no GPU on a "
     "build machine"},
    {SharedOption::Precision},
    {SharedOption::Threads},
}};
}  // namespace

// Unlike the other two parsers, this one creates its own command instead of taking one.
args::Command EncodePromptCli::define_options() {
  using namespace args;
  args::Command cmd("tovarenix");
  // Required here, unlike in the run parser, so this mode needs at least one prompt.
  cmd.arg(append_arg("encode_prompt", "encode-prompt", "TEXT", text_parser())
              .as_required()
              .with_help_in_value_slot()
              .with_help("A prompt to encode. Repeat for each one"));
  // Shown defaults come from a default-constructed EncodePromptCli.
  add_shared(cmd, kEncodePromptShared, EncodePromptCli{});
  cmd.about("Encode prompts into <models>/prompts/ so a ship set can leave the text encoder out");
  cmd.long_about(
      "The packaging mode: encode prompts into `<models>/prompts/` and exit.\n\n"
      "A third parser for the same reason `--selfcheck` has a second one: the five contract arguments are "
      "required on every real invocation and M1's tests assert that, so relaxing them to make a tool mode "
      "convenient would weaken the check that matters.");
  return cmd;
}

Result<EncodePromptCli, args::Error> EncodePromptCli::from_matches(args::Matches& m) {
  EncodePromptCli c;
  // Prompts first, then the five shared options; the first absent one is the error.
  c.encode_prompt = m.remove_many<std::string>("encode_prompt");
  TVX_TAKE(kEncodePromptShared, c)
  return c;
}
#undef TVX_TAKE

// Renders against command(), as the other parsers do.
args::Error EncodePromptCli::format_error(args::Error error) { return std::move(error).formatted(command()); }

}  // namespace tvx
