/*
 * Tests the MLX sidecar client, first on pure inputs and then against real child processes.
 * parse_handshake, describe_mlx_sidecar, MlxReplyReader, mlx_sidecar_env, mlx_resolution and
 * mlx_scripts_dir are checked on text, bytes in memory and map-based environments. The
 * MlxSidecarClient fixture links a fake sidecar script into a per-test folder, starts it through
 * MlxSidecar::spawn and runs frames against it; the prompt's first word picks how the fake
 * behaves. Every fixture test ends by checking that no child is left running or unreaped. The last
 * group runs the real script with its stub model, through the client and as a raw ChildProcess.
 */
#include "engine/mlx_sidecar.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>

#include <gtest/gtest.h>

#include "platform/text.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The source tree given by the TVX_SOURCE_DIR macro; both the fake and the real sidecar scripts
// are read from it.
const fs::path kSourceDir = TVX_SOURCE_DIR;
// The fixed interpreter that runs every script these tests start.
const fs::path kPython = "/usr/bin/python3";

// The same map-backed lookup as in the other engine tests: absent keys are unset, and empty values
// are set.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// No child left, running or unreaped.
void expect_no_children() {
  // waitpid with -1 and WNOHANG returns -1 with ECHILD only when the process has no children at
  // all. A 0 would mean a child is still running, and a pid would mean an exited child had not
  // been reaped. errno is cleared first so that a stale ECHILD cannot pass the check.
  int raw = 0;
  errno = 0;
  EXPECT_EQ(::waitpid(-1, &raw, WNOHANG), -1) << "a sidecar is still running or unreaped";
  EXPECT_EQ(errno, ECHILD);
}

// Fills w*h*3 bytes with i*7 + i/3, cut to a byte (i=4 gives 28+1=29), so neighbouring bytes
// differ and the fake's checksum is predictable.
std::vector<std::uint8_t> test_frame(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 7 + i / 3);
  return rgb;
}

// Returns the bare text of Inference and Shape errors, without the prefix that message() adds, and
// the debug form for any other kind.
std::string error_text(const EngineError& e) {
  if (e.is<EngineError::Inference>()) return e.as<EngineError::Inference>().text;
  if (e.is<EngineError::Shape>()) return e.as<EngineError::Shape>().text;
  return e.debug();
}

// ---------------------------------------------------------------------------------
// Pure parts: handshake text, description, launch description, environment rules.

TEST(MlxHandshakeText, ParsesAsATable) {
  const struct {
    std::string text;
    std::uint32_t resolution;  // 0: refused
    std::uint32_t mask_size;
  } cases[] = {
      {"resolution=672\nmask_size=288\n", 672, 288},
      {"resolution=672\r\nmask_size=288\r\n", 672, 288},
      {"resolution=672\nmask_size=288", 672, 288},                     // last line without a line feed
      {"  resolution = 672 \n\tmask_size=\u00a0288\u3000", 672, 288},  // Unicode white space
      {"resolution=672\nmask_size=+288\n", 672, 288},
      {"resolution=672\nmask_size=-288\n", 0, 0},
      {"resolution=672\nmask_size=0\n", 0, 0},
      {"resolution=672\n", 0, 0},
      {"mask_size=288\n", 0, 0},
      {"resolution=672\nmask_size=4294967295\n", 672, 4294967295u},
      {"resolution=672\nmask_size=4294967296\n", 0, 0},
      {"resolution=672\nmask_size=+\n", 0, 0},
      {"resolution=672\nmask_size=\n", 0, 0},
      {"resolution=672\nmask_size=28 8\n", 0, 0},
      {"resolution=672\nmask_size=2a\n", 0, 0},
      {"resolution=672\nmask_size=++288\n", 0, 0},
      {"resolution=672\nMask_size=288\n", 0, 0},                   // keys are case-sensitive
      {"resolution=672\nmask_size=1\nmask_size=288\n", 672, 288},  // a later line wins
      {"resolution=672\nmask_size=288\nmask_size=x\n", 0, 0},
      {"banner without equals\nresolution=99999\nother=1\nmask_size=4097\n", 99999, 4097},
      {"", 0, 0},
  };
  // The table sets the number rules. One leading plus is allowed. A minus, zero, an empty value,
  // an inner space or a letter refuses the text. The value must fit in 32 bits: 4294967295 passes
  // and 4294967296 fails. A later duplicate key replaces an earlier one, even when it then fails
  // to parse. Lines without '=' and unknown keys are skipped.
  for (const auto& c : cases) {
    auto hs = parse_handshake(c.text);
    // The refusal quotes the whole input through quoted_form, so the expected message is built the
    // same way.
    if (c.resolution == 0) {
      ASSERT_FALSE(hs.has_value()) << c.text;
      EXPECT_TRUE(hs.error().is<EngineError::Inference>()) << c.text;
      EXPECT_EQ(error_text(hs.error()),
                "the MLX sidecar's handshake is missing resolution or mask_size: " + quoted_form(c.text));
    } else {
      ASSERT_TRUE(hs.has_value()) << c.text;
      EXPECT_EQ(hs->resolution, c.resolution) << c.text;
      EXPECT_EQ(hs->mask_size, c.mask_size) << c.text;
    }
  }
}

TEST(MlxHandshakeText, TextKeysAreTrimmedAndOptional) {
  // Text keys are trimmed at both ends and keep any '=' after the first one; unknown keys such as
  // extra are ignored.
  auto hs = parse_handshake(
      "mlx_version= 0.25.1\r\ndevice=Device(gpu, 0)\nweights=/w/a=b.safetensors\n"
      "selection=host \nresolution=1008\nmask_size=288\nextra=ignored\n");
  ASSERT_TRUE(hs.has_value());
  EXPECT_EQ(hs->mlx_version, "0.25.1");
  EXPECT_EQ(hs->device, "Device(gpu, 0)");
  EXPECT_EQ(hs->weights, "/w/a=b.safetensors");  // split at the first "=" only
  EXPECT_EQ(hs->selection, "host");

  auto bare = parse_handshake("resolution=672\nmask_size=192\n");
  ASSERT_TRUE(bare.has_value());
  // Without the text keys the parse still succeeds and leaves them empty; only resolution and
  // mask_size are required.
  EXPECT_EQ(bare->mlx_version, "");
  EXPECT_EQ(bare->selection, "");

  // The texts end up in the banner: nothing the child sends may break or colour it.
  auto messy = parse_handshake("device=gpu\x1b[2J\xff\rx\nresolution=672\nmask_size=192\n");
  ASSERT_TRUE(messy.has_value());
  EXPECT_EQ(messy->device, "gpu\\u{1b}[2J\ufffd\\rx");

  auto refused = parse_handshake("resolution=672\nmask_size=-288\n");
  ASSERT_FALSE(refused.has_value());
  // message() puts the inference failed prefix before the same text that error_text returns.
  EXPECT_EQ(refused.error().message(),
            "inference failed: the MLX sidecar's handshake is missing resolution or mask_size: "
            "\"resolution=672\\nmask_size=-288\\n\"");
}

TEST(MlxDescription, ShowsTheSelectionByKeyword) {
  // The fields, in order, are version, device, weights, selection, resolution and mask size, as
  // the expected banner shows.
  MlxHandshake hs{"0.25.1", "gpu", "sam3.safetensors", "host", 672, 288};
  // The selection keyword host is shown as instance-union, an empty one as unstated, and any other
  // word as given.
  EXPECT_EQ(describe_mlx_sidecar(hs),
            "mlx 0.25.1 on gpu \u2014 672px input, 288px candidates, instance-union matte, "
            "weights sam3.safetensors");
  hs.selection = "";
  EXPECT_EQ(describe_mlx_sidecar(hs),
            "mlx 0.25.1 on gpu \u2014 672px input, 288px candidates, unstated matte, "
            "weights sam3.safetensors");
  hs.selection = "top1";
  EXPECT_EQ(describe_mlx_sidecar(hs),
            "mlx 0.25.1 on gpu \u2014 672px input, 288px candidates, top1 matte, "
            "weights sam3.safetensors");
  hs.selection = "Host";  // the keyword is exact
  EXPECT_NE(describe_mlx_sidecar(hs).find(", Host matte,"), std::string::npos);
}

// The reader over bytes in memory: the same handshake and replies whatever size the
// reads come in, and a body announced but never sent is an error, not a wait.
TEST(MlxReplyReader, ReadsTheProtocolFromAnyByteStream) {
  // Encodes lowest byte first, the order in which these bytes are fed to the reader for every
  // length and count.
  const auto u32 = [](std::uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
    return out;
  };
  const auto f32 = [&](float v) { return u32(std::bit_cast<std::uint32_t>(v)); };
  const std::string text = "device=d\nresolution=672\nmask_size=2\n";
  // One INST reply for a mask size of 2: a count of one plane, then 2 and 2, four mask floats, one
  // instance logit for the plane and one presence logit.
  std::string inst = "INST" + u32(1) + u32(2) + u32(2);
  for (float v : {0.5f, -1.0f, 2.0f, 3.0f, 7.0f, 0.25f}) inst += f32(v);
  // The stream holds the length-prefixed handshake, one good reply, an ERR! reply whose 5-byte
  // message is trimmed to oom, and an INST that announces 100 planes but carries one float. That
  // last one must end in an error, not a wait.
  const std::string bytes = u32(static_cast<std::uint32_t>(text.size())) + text + inst + "ERR!" + u32(5) + " oom\n" +
                            "INST" + u32(100) + u32(2) + u32(2) + f32(1.0f);
  // Chunks of 1 and 3 bytes split every field across reads, and 8192 hands over the whole stream
  // in one read.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{8192}}) {
    std::string_view rest = bytes;
    // Serves at most chunk bytes per call from what is left. Once nothing is left it returns 0,
    // which the reader must take as the end of output.
    const MlxReadSome read_some = [&](std::span<std::uint8_t> out) -> Result<std::size_t, int> {
      const std::size_t n = std::min({out.size(), rest.size(), chunk});
      std::memcpy(out.data(), rest.data(), n);
      rest.remove_prefix(n);
      return n;
    };
    MlxReplyReader reader;
    // With 8192-byte chunks the first read takes the whole stream, so the same reader must keep
    // the surplus bytes for the later read_reply calls.
    auto hs = reader.read_handshake(read_some);
    ASSERT_TRUE(hs) << hs.error().debug();
    EXPECT_EQ(hs->mask_size, 2u);
    auto reply = reader.read_reply(read_some, hs->mask_size);
    ASSERT_TRUE(reply) << reply.error().debug();
    EXPECT_EQ(reply->mask_logits, (std::vector<float>{0.5f, -1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(reply->instance_logits, std::vector<float>{7.0f});
    EXPECT_EQ(reply->presence_logits, std::vector<float>{0.25f});
    // mask_bytes counts all six floats of the reply (6 * 4 = 24), not just the plane.
    EXPECT_EQ(reply->transfer.mask_bytes, 24u);
    auto err = reader.read_reply(read_some, hs->mask_size);
    ASSERT_FALSE(err);
    EXPECT_EQ(error_text(err.error()), "MLX: oom");
    auto cut = reader.read_reply(read_some, hs->mask_size);
    ASSERT_FALSE(cut);
    EXPECT_EQ(error_text(cut.error()), "the MLX sidecar stopped sending (its output ended) \u2014 see above");
  }
}

TEST(MlxLaunchDescription, EnvironmentValuesAsGivenElseDefaultsBelowHome) {
  // Unset variables fall back to folders below HOME, and the script is the fixed file name joined
  // to the given scripts folder.
  auto defaults = mlx_sidecar_env("/opt/s", 896, "cat and dog", env_of({{"HOME", "/home/u"}}));
  EXPECT_EQ(defaults.python, fs::path("/home/u/sam3-mlx/.venv/bin/python"));
  EXPECT_EQ(defaults.script, fs::path("/opt/s/sam3_mlx_sidecar.py"));
  EXPECT_EQ(defaults.port_dir, fs::path("/home/u/sam3-mlx"));
  EXPECT_EQ(defaults.prompt, "cat and dog");
  EXPECT_FALSE(defaults.weights.has_value());
  EXPECT_EQ(defaults.resolution, 896u);

  // Without HOME, the defaults become relative paths.
  auto no_home = mlx_sidecar_env("s", 672, "p", env_of({}));
  EXPECT_EQ(no_home.python, fs::path("sam3-mlx/.venv/bin/python"));
  EXPECT_EQ(no_home.port_dir, fs::path("sam3-mlx"));
  EXPECT_EQ(no_home.script, fs::path("s/sam3_mlx_sidecar.py"));

  // Values set in the environment are used as given, even empty ones; an empty weights value still
  // counts as given.
  auto given = mlx_sidecar_env("/opt/s", 672, "p",
                               env_of({{"HOME", "/home/u"},
                                       {"TOVARENIX_MLX_PYTHON", "py"},
                                       {"TOVARENIX_MLX_PORT", ""},
                                       {"TOVARENIX_MLX_WEIGHTS", ""}}));
  EXPECT_EQ(given.python, fs::path("py"));
  EXPECT_EQ(given.port_dir, fs::path(""));
  ASSERT_TRUE(given.weights.has_value());  // present though empty
  EXPECT_EQ(*given.weights, fs::path(""));
}

// Only an optional single plus followed by decimal digits that fill the value and fit in 32 bits
// is accepted. Spaces, a minus, bad bytes or overflow fall back to 672, while 0 parses and is
// kept.
TEST(MlxEnvironment, ResolutionParsesOrFallsBackTo672) {
  const struct {
    std::optional<std::string> value;
    std::uint32_t want;
  } cases[] = {
      // clang-format off
      {std::nullopt, 672}, {"896", 896},  {"+896", 896},        {" 896", 672},
      {"896 ", 672},       {"-896", 672}, {"abc", 672},         {"", 672},
      {"+", 672},          {"++896", 672}, {"4294967295", 4294967295u}, {"4294967296", 672},
      {"0", 0},            {"\xff" "896", 672},
      // clang-format on
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.value) vars["TOVARENIX_MLX_RESOLUTION"] = *c.value;
    EXPECT_EQ(mlx_resolution(env_of(vars)), c.want) << c.value.value_or("<unset>");
  }
}

TEST(MlxEnvironment, ScriptsFolderRules) {
  // A folder named by process id keeps parallel runs of the test binary apart.
  const fs::path exe_dir = fs::temp_directory_path() / ("tvx_mlx_exe_" + std::to_string(::getpid()));
  fs::create_directories(exe_dir / "scripts");
  const fs::path build_time = kSourceDir / "scripts";

  // A set variable wins outright, even when it is empty.
  EXPECT_EQ(mlx_scripts_dir(env_of({{"TOVARENIX_MLX_SCRIPTS", ""}}), exe_dir), fs::path(""));
  EXPECT_EQ(mlx_scripts_dir(env_of({{"TOVARENIX_MLX_SCRIPTS", "/x"}}), exe_dir), fs::path("/x"));
  // A scripts folder beside the executable counts only when it holds the script.
  EXPECT_EQ(mlx_scripts_dir(env_of({}), exe_dir), build_time);
  std::ofstream(exe_dir / "scripts" / "sam3_mlx_sidecar.py") << "\n";
  EXPECT_EQ(mlx_scripts_dir(env_of({}), exe_dir), exe_dir / "scripts");
  EXPECT_EQ(mlx_scripts_dir(env_of({}), std::nullopt), build_time);
  fs::remove_all(exe_dir);
}

// ---------------------------------------------------------------------------------
// The client against a fake sidecar that speaks the protocol exactly (or, by mode,
// gets it wrong on purpose). The prompt's first word picks the fake's mode.

class MlxSidecarClient : public ::testing::Test {
 protected:
  // Each test gets its own folder named by process id and test name. It is cleared first in case
  // an earlier run left it, and the fake script is linked in under the file name the client looks
  // for.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tvx_mlx_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "scripts");
    fs::create_directories(dir_ / "port");
    fs::create_symlink(kSourceDir / "tests/engine/fake_mlx_sidecar.py", dir_ / "scripts" / "sam3_mlx_sidecar.py");
    previous_sigpipe_ = ::signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end the test
  }
  void TearDown() override {
    // Runs before the folder is removed, so a leaked child is reported against the test that made
    // it.
    expect_no_children();
    ::signal(SIGPIPE, previous_sigpipe_);
    fs::remove_all(dir_);
  }

  // Points the launch at the fixed interpreter and the per-test port folder, with a resolution of
  // 896. Extra entries add variables or override these two.
  MlxSidecarConfig config(std::string prompt, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> vars = {{"TOVARENIX_MLX_PYTHON", kPython.string()},
                                               {"TOVARENIX_MLX_PORT", (dir_ / "port").string()}};
    for (auto& [name, value] : extra) vars[name] = value;
    MlxSidecarConfig c = mlx_sidecar_env(dir_ / "scripts", 896, std::move(prompt), env_of(vars));
    c.exit_grace = 100ms;  // keeps the closed-output case short
    return c;
  }

  // Records a failure with the error's debug text when the start fails.
  MlxSidecar spawn_ok(std::string prompt) {
    auto sidecar = MlxSidecar::spawn(config(std::move(prompt)));
    if (!sidecar) ADD_FAILURE() << sidecar.error().debug();
    return std::move(*sidecar);
  }

  fs::path dir_;
  sighandler_t previous_sigpipe_ = SIG_DFL;
};

TEST_F(MlxSidecarClient, HandshakeThenCandidatesPerFrame) {
  // In good mode the fake takes the mask size and the candidate count from the key=value words of
  // the prompt.
  MlxSidecar sidecar = spawn_ok("good mask=4 count=2");
  EXPECT_GT(sidecar.pid(), 0);
  const MlxHandshake& hs = sidecar.handshake();
  EXPECT_EQ(hs.resolution, 896u);  // the resolution it was started with
  EXPECT_EQ(hs.mask_size, 4u);
  EXPECT_EQ(describe_mlx_sidecar(hs),
            "mlx fake-1 on fake-device \u2014 896px input, 4px candidates, instance-union matte, "
            "weights none");

  for (std::uint32_t w : {3u, 5u}) {
    const std::uint32_t h = 2;
    auto rgb = test_frame(w, h);
    auto out = sidecar.run_frame(w, h, rgb);
    ASSERT_TRUE(out.has_value()) << out.error().debug();
    // The fake numbers every value 0, 1, 2 and on across both 4x4 planes, 32 values in all.
    std::vector<float> planes(2 * 16);
    std::iota(planes.begin(), planes.end(), 0.0f);
    EXPECT_EQ(out->mask_logits, planes);
    // The instance logits depend on the frame's width, so a header lost or misread between frames
    // would show up here.
    EXPECT_EQ(out->instance_logits, (std::vector<float>{w * 10000.0f + 20, w * 10000.0f + 21}));
    const auto sum = std::accumulate(rgb.begin(), rgb.end(), 0u);
    // The presence logit is the frame's byte sum mod 2^20, so every pixel byte must have crossed
    // the pipe intact.
    EXPECT_EQ(out->presence_logits, std::vector<float>{static_cast<float>(sum % (1u << 20))});
    EXPECT_FALSE(out->device_matte.has_value());
    // The grid is the handshake's mask size, here 4 by 4.
    EXPECT_EQ(out->grid_h, 4u);
    EXPECT_EQ(out->grid_w, 4u);
    EXPECT_EQ(out->transfer.input_bytes, std::uint64_t{w} * h * 3);
    // Reply bytes are 4 per float: 32 mask values, 2 instance logits and 1 presence logit, 140
    // bytes in all.
    EXPECT_EQ(out->transfer.mask_bytes, 4u * (32 + 2 + 1));
    EXPECT_EQ(out->transfer.host_copy_bytes, out->transfer.mask_bytes);
    // Zeroing the fields the MLX path fills and adding the rest to an empty FrameStats shows that
    // every other counter stays zero.
    FrameStats only_mlx_fields = out->stats();
    only_mlx_fields.transfer.input_bytes = 0;
    only_mlx_fields.transfer.mask_bytes = 0;
    only_mlx_fields.transfer.host_copy_bytes = 0;
    only_mlx_fields.stages.vision_s = 0;
    FrameStats zero;
    zero.add(only_mlx_fields);  // every other counter is 0 and input_in_place false
    EXPECT_EQ(zero.transfer.fpn_bytes + zero.transfer.input_copy_s + zero.transfer.vision_run_s +
                  zero.transfer.fpn_extract_s + zero.transfer.fpn_rebuild_s + zero.transfer.decoder_run_s +
                  zero.transfer.masks_copy_s + zero.transfer.host_copy_s + zero.stages.preprocess_s +
                  zero.stages.decode_s + zero.stages.postprocess_s,
              0.0);
    EXPECT_FALSE(zero.transfer.input_in_place);
    EXPECT_GE(out->stages.vision_s, 0.0);
  }
  // After shutdown the pid is -1 and the child has been reaped; a later frame fails with an
  // Inference error.
  sidecar.shutdown();
  EXPECT_EQ(sidecar.pid(), -1);
  expect_no_children();
  auto after = sidecar.run_frame(1, 1, test_frame(1, 1));
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().is<EngineError::Inference>());
}

TEST_F(MlxSidecarClient, FullSizePlanesAndALargeFrameCrossThePipes) {
  MlxSidecar sidecar = spawn_ok("good mask=288 count=3");
  const std::uint32_t w = 1920, h = 1080;  // far more than a pipe holds
  auto rgb = test_frame(w, h);
  auto out = sidecar.run_frame(w, h, rgb);
  ASSERT_TRUE(out.has_value()) << out.error().debug();
  // Three 288x288 planes, so the reply is far larger than a pipe buffer too, and the last value is
  // 3*288*288-1.
  ASSERT_EQ(out->mask_logits.size(), 3u * 288 * 288);
  EXPECT_EQ(out->mask_logits.back(), 3.0f * 288 * 288 - 1);
  EXPECT_EQ(out->instance_logits.size(), 3u);
  EXPECT_EQ(out->presence_logits.size(), 1u);
  // The checksum covers all 6,220,800 bytes of the frame.
  const auto sum = std::accumulate(rgb.begin(), rgb.end(), std::uint64_t{0});
  EXPECT_EQ(out->presence_logits[0], static_cast<float>(sum % (1u << 20)));
  EXPECT_EQ(out->transfer.mask_bytes, 4u * (3u * 288 * 288 + 3 + 1));
  EXPECT_EQ(out->transfer.input_bytes, 1920u * 1080 * 3);
}

TEST_F(MlxSidecarClient, WrongPixelCountFailsBeforeAnythingIsSent) {
  MlxSidecar sidecar = spawn_ok("good");
  auto rgb = test_frame(4, 3);
  // One byte short: a 4x3 frame needs 36 bytes and 35 are given.
  rgb.pop_back();
  auto out = sidecar.run_frame(4, 3, rgb);
  ASSERT_FALSE(out.has_value());
  ASSERT_TRUE(out.error().is<EngineError::FrameSize>());
  const auto& fs = out.error().as<EngineError::FrameSize>();
  EXPECT_EQ(fs.got, 35u);
  EXPECT_EQ(fs.want, 36u);
  // Nothing went out: the stream is still in step for the next frame.
  auto next = sidecar.run_frame(4, 3, test_frame(4, 3));
  ASSERT_TRUE(next.has_value()) << next.error().debug();
  EXPECT_EQ(next->instance_logits[0], 4 * 10000.0f + 30);
}

TEST_F(MlxSidecarClient, ErrorRepliesFailTheFrameButNotTheSidecar) {
  // The fake answers odd-numbered frames with an error reply and even ones normally, so an error
  // reply must leave the stream aligned for the next frame.
  MlxSidecar sidecar = spawn_ok("err");
  auto rgb = test_frame(2, 2);
  for (int frame = 1; frame <= 3; ++frame) {
    auto out = sidecar.run_frame(2, 2, rgb);
    if (frame % 2 == 1) {
      ASSERT_FALSE(out.has_value());
      EXPECT_TRUE(out.error().is<EngineError::Inference>());
      EXPECT_EQ(out.error().message(), "inference failed: MLX: model exploded");
    } else {
      EXPECT_TRUE(out.has_value());
    }
  }
}

TEST_F(MlxSidecarClient, ErrorTextIsMadeOneLineOfValidText) {
  MlxSidecar sidecar = spawn_ok("errbytes");
  auto out = sidecar.run_frame(2, 2, test_frame(2, 2));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "inference failed: MLX: line one\\r\\nline \\u{1b}[31mtwo\ufffd");
}

TEST_F(MlxSidecarClient, ArgumentsAndEnvironmentReachTheSidecar) {
  // Quotes and a double space check that the prompt reaches the child as one unchanged argument.
  const std::string prompt = "echo a \"quoted\"  prompt";
  for (bool with_weights : {false, true}) {
    std::map<std::string, std::string> extra;
    if (with_weights) extra["TOVARENIX_MLX_WEIGHTS"] = "/w/sam3 weights.safetensors";
    auto sidecar = MlxSidecar::spawn(config(prompt, extra));
    ASSERT_TRUE(sidecar.has_value()) << sidecar.error().debug();
    auto out = sidecar->run_frame(1, 1, test_frame(1, 1));
    ASSERT_FALSE(out.has_value());
    const std::string text = error_text(out.error());
    ASSERT_TRUE(text.starts_with("MLX: ")) << text;
    // In echo mode the fake returns its argv and parts of its environment as JSON inside an error
    // reply, after the MLX: prefix.
    auto seen = nlohmann::json::parse(text.substr(5));
    std::vector<std::string> argv = {"--resolution", "896", "--prompt", prompt};
    // The weights path, with its space, is also one argument, passed after --weights only when the
    // variable is set.
    if (with_weights) argv.insert(argv.end(), {"--weights", "/w/sam3 weights.safetensors"});
    EXPECT_EQ(seen["argv"].get<std::vector<std::string>>(), argv);
    // The port folder reaches the child as PYTHONPATH, and PYTHONUNBUFFERED is set to 1.
    EXPECT_EQ(seen["PYTHONPATH"], (dir_ / "port").string());
    EXPECT_EQ(seen["PYTHONUNBUFFERED"], "1");
  }
}

TEST_F(MlxSidecarClient, ProtocolFaultsInRepliesAreErrors) {
  const std::string no_candidates =
      "the MLX sidecar sent no candidates at all. An empty *selection* is a normal frame and is "
      "decided here; an empty candidate set means the decoder returned nothing, which is not";
  ASSERT_EQ(no_candidates.size(), 174u);
  const struct {
    std::string mode;
    bool shape;  // else Inference
    std::string text;
  } cases[] = {
      {"wrongsize", true, "the MLX sidecar sent 0 5x5 planes after promising 4x4"},
      {"zero", true, no_candidates},
      {"tag", false, "the MLX sidecar sent tag [65, 66, 67, 68], which is not a set of candidates"},
      {"midreply", false, "the MLX sidecar stopped sending (its output ended) \u2014 see above"},
      {"huge", true,
       "the MLX sidecar sent 4294967295 4x4 planes, 292057776064 bytes of candidates, more than "
       "the 1073741824 one frame may take"},
      {"hugeerr", false,
       "the MLX sidecar announced an error message of 4294967280 bytes, more than the 1048576 it "
       "may send"},
      // Dead before reading: the frame (more than a pipe holds) cannot be written, and
      // neither can the "BYE!" that follows; neither may end this process.
      {"diefirst", false, "the MLX sidecar stopped reading frames: Broken pipe (os error 32)"},
  };
  const auto rgb = test_frame(200, 200);
  // In huge mode the byte count is planes*(16+1)*4 + 4 = 4294967295*68 + 4 = 292057776064, checked
  // against the 1073741824-byte limit for one frame.
  for (const auto& c : cases) {
    {
      // Destroyed at the end of this block, so the check below shows whether destruction reaped
      // the child in each mode.
      MlxSidecar sidecar = spawn_ok(c.mode);
      auto out = sidecar.run_frame(200, 200, rgb);
      ASSERT_FALSE(out.has_value()) << c.mode;
      EXPECT_EQ(out.error().is<EngineError::Shape>(), c.shape) << c.mode;
      EXPECT_EQ(error_text(out.error()), c.text) << c.mode;
    }
    expect_no_children();
  }
}

TEST_F(MlxSidecarClient, FailedStartsLeaveNoChildBehind) {
  const struct {
    std::string mode;
    bool shape;
    std::string text;
  } cases[] = {
      {"exit", false,
       "the MLX sidecar exited before it finished loading (its output ended) \u2014 its error is "
       "above"},
      // Output closed, process alive: the wait for its end is bounded, then it is killed.
      {"closeout", false,
       "the MLX sidecar exited before it finished loading (its output ended) \u2014 its error is "
       "above"},
      {"badmagic", false, "the MLX sidecar sent something other than its handshake \u2014 wrong script?"},
      {"hsbig", false,
       "the MLX sidecar announced a handshake of 4294967295 bytes, more than the 65536 it may "
       "send \u2014 wrong script?"},
      {"hsmissing", false, "the MLX sidecar's handshake is missing resolution or mask_size: \"resolution=672\\n\""},
      {"good mask=4097", true, "the MLX sidecar reports an implausible 4097x4097 logit plane"},
  };
  // Each failed start must reap its own child. In exit mode the child ends by itself, in closeout
  // mode it keeps running with its output closed, and the rest send a bad handshake.
  for (const auto& c : cases) {
    auto sidecar = MlxSidecar::spawn(config(c.mode));
    ASSERT_FALSE(sidecar.has_value()) << c.mode;
    EXPECT_EQ(sidecar.error().is<EngineError::Shape>(), c.shape) << c.mode;
    EXPECT_EQ(error_text(sidecar.error()), c.text) << c.mode;
    expect_no_children();
  }
  // 4096 is accepted as a mask size, while 4097 above fails as implausible with a Shape error.
  auto largest = MlxSidecar::spawn(config("good mask=4096"));
  ASSERT_TRUE(largest.has_value()) << largest.error().debug();
  EXPECT_EQ(largest->handshake().mask_size, 4096u);
}

TEST_F(MlxSidecarClient, MissingOrUnstartableProgramsAreNamed) {
  // A script file without execute permission, so starting it fails with Permission denied.
  std::ofstream(dir_ / "not_a_program") << "#!/bin/sh\n";
  fs::permissions(dir_ / "not_a_program", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir_ / "empty");

  auto no_python = config("good", {{"TOVARENIX_MLX_PYTHON", (dir_ / "nope").string()}});
  auto python_is_dir = config("good", {{"TOVARENIX_MLX_PYTHON", dir_.string()}});
  auto no_script = config("good");
  // The script path is set after the environment has been applied, since it is a plain field of
  // the config.
  no_script.script = dir_ / "empty" / "sam3_mlx_sidecar.py";
  auto cannot_start = config("good", {{"TOVARENIX_MLX_PYTHON", (dir_ / "not_a_program").string()}});

  // Off macOS the missing interpreter's message says what the backend needs.
  const std::string needs = " \u2014 the mlx backend needs macOS with the MLX port of SAM 3";
  const struct {
    MlxSidecarConfig config;
    std::string text;
  } cases[] = {
      {no_python, "MLX python is not at " + (dir_ / "nope").string() + needs},
      {python_is_dir, "MLX python is not at " + dir_.string() + needs},
      {no_script, "MLX sidecar script is not at " + (dir_ / "empty/sam3_mlx_sidecar.py").string()},
      {cannot_start,
       "could not start the MLX sidecar (" + (dir_ / "not_a_program").string() + "): Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    auto sidecar = MlxSidecar::spawn(c.config);
    ASSERT_FALSE(sidecar.has_value()) << c.text;
    EXPECT_TRUE(sidecar.error().is<EngineError::Inference>());
    EXPECT_EQ(error_text(sidecar.error()), c.text);
  }
}

TEST_F(MlxSidecarClient, ShutdownDoesNotWaitForASlowSidecar) {
  {
    MlxSidecar sidecar = spawn_ok("slowbye");
    ASSERT_TRUE(sidecar.run_frame(1, 1, test_frame(1, 1)).has_value());
    // It would take 600 s to react to "BYE!": it is killed and reaped instead.
  }
  // The destructor at the end of the block has already killed and reaped the slow child, well
  // within the 600 s it would take.
  expect_no_children();
  {
    // Moving keeps one owner: the moved-from sidecar shuts nothing down.
    MlxSidecar a = spawn_ok("good");
    MlxSidecar b = std::move(a);
    EXPECT_EQ(a.pid(), -1);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    MlxSidecar c = spawn_ok("good");
    c = std::move(b);  // c's own child is shut down here
    // The moved-in child still serves frames after the move-assignment.
    EXPECT_TRUE(c.run_frame(1, 1, test_frame(1, 1)).has_value());
  }
}

// ---------------------------------------------------------------------------------
// The real sidecar script's protocol side, with its stub model.

class MlxSidecarScript : public MlxSidecarClient {
 protected:
  // An interpreter that runs the script with its stub model selected.
  fs::path stub_python() {
    // A shell wrapper that sets the stub switch and execs the fixed interpreter with the same
    // arguments, so the client can launch it as its python.
    fs::path wrapper = dir_ / "python-with-stub";
    std::ofstream(wrapper) << "#!/bin/sh\nTOVARENIX_MLX_STUB_MODEL=1 exec " << kPython.string() << " \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    return wrapper;
  }
};

TEST_F(MlxSidecarScript, SpeaksTheProtocolThroughTheClient) {
  auto env =
      env_of({{"TOVARENIX_MLX_PYTHON", stub_python().string()}, {"TOVARENIX_MLX_PORT", (dir_ / "port").string()}});
  // Uses the real scripts folder from the source tree instead of the fake.
  auto sidecar = MlxSidecar::spawn(mlx_sidecar_env(kSourceDir / "scripts", 672, "person", env));
  ASSERT_TRUE(sidecar.has_value()) << sidecar.error().debug();
  EXPECT_EQ(describe_mlx_sidecar(sidecar->handshake()),
            "mlx stub on cpu (stub model) \u2014 672px input, 192px candidates, instance-union "
            "matte, weights none (stub model)");

  const std::uint32_t w = 64, h = 48;
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3, 0);
  rgb[0] = rgb[1] = rgb[2] = 255;  // a white first pixel, the rest black
  auto out = sidecar->run_frame(w, h, rgb);
  ASSERT_TRUE(out.has_value()) << out.error().debug();
  const std::size_t plane = 192 * 192;
  ASSERT_EQ(out->mask_logits.size(), 2 * plane);
  // The stub's first plane follows the pixels as (value-128)/16: 7.9375 for the white first pixel
  // and -8 for black. Checking the first and last values shows that pixel order and scaling
  // survived the trip.
  EXPECT_EQ(out->mask_logits[0], (255 - 128) / 16.0f);
  EXPECT_EQ(out->mask_logits[plane - 1], -128 / 16.0f);
  // The second plane is flat at -8, and the instance and presence logits are fixed.
  EXPECT_EQ(out->mask_logits[plane], -8.0f);
  EXPECT_EQ(out->instance_logits, (std::vector<float>{4.0f, -6.0f}));
  EXPECT_EQ(out->presence_logits, std::vector<float>{2.0f});

  // A frame the model cannot take fails alone; the next one is served.
  auto empty = sidecar->run_frame(0, 0, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(error_text(empty.error()), "MLX: the frame is empty (0x0)");
  EXPECT_TRUE(sidecar->run_frame(w, h, rgb).has_value());
}

TEST_F(MlxSidecarScript, EndsOnByeOrEndOfInputAndStopsOnUnknownRequests) {
  const struct {
    std::string send;
    int status;
  } cases[] = {{"BYE!", 0}, {"", 0}, {"WHAT", 2}, {"FRAM\x02", 1}};
  // Each request is written whole and stdin is then closed. BYE! and plain end of input exit 0, an
  // unknown tag exits 2, and a FRAM tag with an incomplete header exits 1.
  for (const auto& c : cases) {
    // Started directly as a ChildProcess with stderr discarded, without the client, so the exit
    // status and the raw bytes on stdout can be checked.
    auto child = ChildProcess::spawn({.argv = {kPython.string(), (kSourceDir / "scripts/sam3_mlx_sidecar.py").string(),
                                               "--resolution", "14", "--prompt", "person"},
                                      .env = {{"TOVARENIX_MLX_STUB_MODEL", "1"}},
                                      .stderr_mode = ChildStderr::Discard});
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(child->write_all({reinterpret_cast<const std::uint8_t*>(c.send.data()), c.send.size()}));
    child->close_stdin();
    // Its output: the handshake and nothing else, although the stub model prints.
    std::string output;
    std::uint8_t buf[4096];
    // Reads until read_some returns 0, which marks the end of the child's output.
    for (;;) {
      auto n = child->read_some(buf);
      ASSERT_TRUE(n.has_value());
      if (*n == 0) break;
      output.append(reinterpret_cast<const char*>(buf), *n);
    }
    // The 60 s bound makes a child that never exits fail the test instead of hanging it.
    auto status = child->wait_for(60s);
    ASSERT_TRUE(status.has_value()) << c.send;
    EXPECT_EQ(status->kind, ExitStatus::Kind::Exited);
    EXPECT_EQ(status->value, c.status) << c.send;
    // Stdout must hold an 8-byte magic, a 4-byte length in host order and exactly that many bytes
    // of handshake text, so anything the stub model prints must go elsewhere.
    ASSERT_GE(output.size(), 12u);
    EXPECT_EQ(output.substr(0, 8), std::string("SAM3MLX\x02", 8));
    std::uint32_t n = 0;
    std::memcpy(&n, output.data() + 8, 4);
    EXPECT_EQ(output.size(), 12u + n);
    EXPECT_EQ(output.substr(12),
              "mlx_version=stub\ndevice=cpu (stub model)\nweights=none (stub model)\n"
              "selection=host\nresolution=14\nmask_size=4\n");
  }
}

}  // namespace
}  // namespace tvx
