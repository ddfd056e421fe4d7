// The client of the MLX sidecar: one long-lived Python child running
// scripts/sam3_mlx_sidecar.py, spoken to over its standard input and output, one
// request and one reply at a time.
//
// Wire format (little-endian, u32 integers, f32 floats, no padding):
//   handshake  "SAM3MLX" 0x02, u32 N, N bytes of UTF-8 "key=value" lines
//   request    "FRAM", u32 width, u32 height, width*height*3 RGB8 bytes
//   reply      "INST", u32 count, u32 height, u32 width, count*height*width mask logits,
//              count instance logits, 1 presence logit
//              "ERR!", u32 L, L bytes of UTF-8 error text
//   shutdown   "BYE!"
// The child's standard error is the console's, not part of the protocol.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/frame_types.h"
#include "platform/env.h"
#include "platform/process.h"

namespace tvx {

// Names shared with scripts/sam3_mlx_sidecar.py; change them on both sides together.
inline constexpr std::string_view kMlxSidecarScript = "sam3_mlx_sidecar.py";
// The selection keyword by which a sidecar says that it returns every candidate and
// leaves keeping and uniting instances to the engine's host post-process.
inline constexpr std::string_view kMlxEngineSelection = "host";
// The MLX port's checkout below $HOME, and its virtual environment's interpreter.
inline constexpr std::string_view kMlxPortCheckout = "sam3-mlx";
inline constexpr std::string_view kMlxPortPython = ".venv/bin/python";

inline constexpr std::uint32_t kMlxDefaultResolution = 672;
// The port's logit planes are 2/7 of its resolution on a side (192 at 672, 288 at
// SAM 3's 1008); a side of 4096 would take a resolution of 14336.
inline constexpr std::uint32_t kMlxMaxMaskSize = 4096;
// Caps on what the child announces, checked before anything is allocated: a
// misbehaving child must not make the engine reserve gigabytes. Each sits far above
// what a working sidecar sends: a handshake is a few key=value lines, an error a
// message or a Python traceback, and a frame's candidates at SAM 3's own size 200
// planes of 288x288, 66 MB.
inline constexpr std::uint32_t kMlxMaxHandshakeBytes = 64u << 10;
inline constexpr std::uint32_t kMlxMaxErrorBytes = 1u << 20;
inline constexpr std::uint64_t kMlxMaxCandidateBytes = std::uint64_t{1} << 30;
// How long a child that closed its output before the handshake may take to end: time
// for an interpreter that failed while loading to print its error on a loaded machine,
// not long enough for a hung one to hold up the run.
inline constexpr std::chrono::milliseconds kMlxExitGrace{5000};

struct MlxSidecarConfig {
  std::filesystem::path python;
  std::filesystem::path script;
  std::filesystem::path port_dir;
  std::string prompt;
  std::optional<std::filesystem::path> weights;
  std::uint32_t resolution = kMlxDefaultResolution;
  std::chrono::milliseconds exit_grace = kMlxExitGrace;
};

struct MlxHandshake {
  std::string mlx_version;
  std::string device;
  std::string weights;
  std::string selection;
  std::uint32_t resolution = 0;
  std::uint32_t mask_size = 0;
};

// The sidecar's launch description from the environment (TOVARENIX_MLX_PYTHON,
// TOVARENIX_MLX_PORT, TOVARENIX_MLX_WEIGHTS, HOME), taken as given, unchecked.
MlxSidecarConfig mlx_sidecar_env(const std::filesystem::path& scripts_dir, std::uint32_t resolution, std::string prompt,
                                 const EnvLookup& env);
MlxSidecarConfig mlx_sidecar_env(const std::filesystem::path& scripts_dir, std::uint32_t resolution,
                                 std::string prompt);

// The folder that holds the sidecar script: TOVARENIX_MLX_SCRIPTS when set; else
// "scripts" beside the executable when it holds the script; else the source tree's
// "scripts" folder as built.
std::filesystem::path mlx_scripts_dir(const EnvLookup& env, const std::optional<std::filesystem::path>& exe_dir);
std::filesystem::path mlx_scripts_dir();

// TOVARENIX_MLX_RESOLUTION when it is valid UTF-8 and an unsigned 32-bit decimal with
// an optional leading "+", nothing around it; else 672.
std::uint32_t mlx_resolution(const EnvLookup& env);
std::uint32_t mlx_resolution();

// The handshake's "key=value" lines; fails when resolution or mask_size is missing or 0.
EngineResult<MlxHandshake> parse_handshake(std::string_view text);

// The banner's one-line description of the running sidecar.
std::string describe_mlx_sidecar(const MlxHandshake& handshake);

// Where the sidecar's bytes are read from: what is available, at most `out.size()`
// bytes, blocking until something is; 0 at the end of the stream; the error is an errno.
using MlxReadSome = std::function<Result<std::size_t, int>(std::span<std::uint8_t> out)>;

// The engine's side of the protocol over any byte stream: buffered exact reads, the
// handshake after its magic, and one frame's reply. The sidecar reads its child's
// output through one; bytes in memory serve as well. Lengths are checked against the
// caps before anything is allocated, and bodies are allocated as their bytes arrive.
class MlxReplyReader {
 public:
  // Exactly `out.size()` bytes; fails with the read failure's text.
  Result<void, std::string> read_exact(const MlxReadSome& read_some, std::span<std::uint8_t> out);
  // What follows the 8-byte magic: u32 N and N bytes of "key=value" lines, parsed.
  EngineResult<MlxHandshake> read_handshake(const MlxReadSome& read_some);
  // One reply, "INST" or "ERR!", whose planes must be mask_size x mask_size. Fills the
  // logits, the grid, transfer.mask_bytes and transfer.host_copy_bytes.
  EngineResult<FrameOutput> read_reply(const MlxReadSome& read_some, std::uint32_t mask_size);

 private:
  EngineResult<std::uint32_t> read_u32(const MlxReadSome& read_some);
  EngineResult<std::vector<float>> read_f32s(const MlxReadSome& read_some, std::uint64_t n);
  // Exactly n bytes as text, invalid UTF-8 replaced.
  EngineResult<std::string> read_text(const MlxReadSome& read_some, std::uint32_t n);

  // Headers and small fields come through here; a plane larger than this is read
  // straight into its place.
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(8192);
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

class MlxSidecar {
 public:
  // Starts the child and reads its handshake. A failure after the child started leaves
  // no child behind: it is killed if still running and always reaped. Off macOS, a
  // missing interpreter's message adds that the backend needs macOS and the MLX port.
  static EngineResult<MlxSidecar> spawn(const MlxSidecarConfig& config);

  MlxSidecar(MlxSidecar&& other) noexcept;
  MlxSidecar& operator=(MlxSidecar&& other) noexcept;
  MlxSidecar(const MlxSidecar&) = delete;
  MlxSidecar& operator=(const MlxSidecar&) = delete;
  ~MlxSidecar();

  // One frame's candidates. A failed frame leaves the child running; after a protocol
  // error the stream may be out of step, and the caller is expected to stop.
  EngineResult<FrameOutput> run_frame(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgb);

  // Says "BYE!" and ends the child: one that has not ended at once is killed, then
  // reaped. Runs on destruction; later calls do nothing.
  void shutdown();

  const MlxHandshake& handshake() const { return handshake_; }
  // The child's process id, for diagnostics; -1 after shutdown.
  int pid() const { return child_ ? child_->pid() : -1; }

 private:
  explicit MlxSidecar(ChildProcess child) : child_(std::move(child)) {}

  // Reads from the child's standard output; EBADF once the child is gone.
  MlxReadSome from_child();

  std::optional<ChildProcess> child_;
  MlxReplyReader reader_;
  MlxHandshake handshake_;
};

}  // namespace tvx
