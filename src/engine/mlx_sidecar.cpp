/*
 * Runs SAM 3's MLX port in a Python child process and speaks a binary pipe protocol with it. spawn
 * checks that the interpreter and the script exist, launches the child, and then requires an
 * 8-byte magic followed by a length-prefixed key=value handshake that gives the resolution and
 * mask size. Each frame is a 12-byte header plus RGB bytes. MlxReplyReader reads the reply through
 * its own buffer: a candidate set or an error text, each length bounded before it is read.
 * shutdown sends a farewell, closes the pipes and stops a child that has not ended.
 */
#include "engine/mlx_sidecar.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/text.h"

// Neither MLX nor Core ML runs as an ONNX Runtime execution provider here. MLX is not
// one at all: its port of SAM 3 runs in the Python child this file speaks to. And the
// engine never registers ONNX Runtime's Core ML provider: it registers TensorRT and
// CUDA only (`session_builder`, runtime/providers.cpp), so `--backend coreml` runs the
// ONNX graphs on ONNX Runtime's CPU provider, as `cpu` does.

namespace tvx {

namespace {

using Clock = std::chrono::steady_clock;

// Compared byte for byte with the first 8 bytes the child sends; any difference means the other
// end does not speak this protocol.
constexpr std::uint8_t kMagic[8] = {'S', 'A', 'M', '3', 'M', 'L', 'X', 0x02};

EngineError inference(std::string text) { return EngineError::Inference{std::move(text)}; }
EngineError shape(std::string text) { return EngineError::Shape{std::move(text)}; }

#ifdef __APPLE__
constexpr std::string_view kMlxPlatformNote;
#else
// The interpreter is missing on every machine but a Mac set up for the port.
constexpr std::string_view kMlxPlatformNote = " \u2014 the mlx backend needs macOS with the MLX port of SAM 3";
#endif

// Used for read failures after launch. The child's stderr is inherited, so its own account is
// already on the console above this message.
EngineError stopped_sending(const std::string& why) {
  return inference("the MLX sidecar stopped sending (" + why + ") \u2014 see above");
}

std::string read_failure_text(int error_number) {
  // A read of zero bytes is passed in as 0, which is never an errno, so end of output gets its own
  // wording.
  return error_number == 0 ? std::string("its output ended") : os_error_text(error_number);
}

// ASCII digits after at most one "+", fitting in 32 bits.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) {
  // A bare "+", a second "+", a minus sign or white space all fail.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit accumulator never wraps; "4294967296" fails on its
    // last digit.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

void put_u32(std::uint8_t* out, std::uint32_t v) {
  // Little-endian whatever the host: byte i carries bits 8i to 8i+7, so 0x01020304 goes out as 04
  // 03 02 01.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_u32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// The source tree's "scripts" folder: two levels above this file's folder.
std::filesystem::path build_time_scripts_dir() {
  // __FILE__ is the path the compiler saw for this source, so the result points into the build
  // machine's tree.
  std::filesystem::path engine_dir = std::filesystem::path(__FILE__).parent_path();
  // A path too short to climb two levels falls back to a relative "scripts".
  if (!engine_dir.has_parent_path() || !engine_dir.parent_path().has_parent_path()) {
    return "scripts";
  }
  return engine_dir.parent_path().parent_path() / "scripts";
}

}  // namespace

MlxSidecarConfig mlx_sidecar_env(const std::filesystem::path& scripts_dir, std::uint32_t resolution, std::string prompt,
                                 const EnvLookup& env) {
  std::filesystem::path home;
  // With HOME unset, home stays empty and the checkout path is kMlxPortCheckout relative to the
  // working directory.
  if (auto h = env("HOME")) home = *h;
  const std::filesystem::path checkout = home / kMlxPortCheckout;

  MlxSidecarConfig config;
  auto python = env("TOVARENIX_MLX_PYTHON");
  // Each override replaces only its own default; weights stay unset unless TOVARENIX_MLX_WEIGHTS
  // is given, and only then does spawn pass --weights.
  config.python = python ? std::filesystem::path(*python) : checkout / kMlxPortPython;
  config.script = scripts_dir / kMlxSidecarScript;
  auto port = env("TOVARENIX_MLX_PORT");
  config.port_dir = port ? std::filesystem::path(*port) : checkout;
  config.prompt = std::move(prompt);
  if (auto weights = env("TOVARENIX_MLX_WEIGHTS")) config.weights = std::filesystem::path(*weights);
  config.resolution = resolution;
  return config;
}

MlxSidecarConfig mlx_sidecar_env(const std::filesystem::path& scripts_dir, std::uint32_t resolution,
                                 std::string prompt) {
  return mlx_sidecar_env(scripts_dir, resolution, std::move(prompt), process_env());
}

std::filesystem::path mlx_scripts_dir(const EnvLookup& env, const std::optional<std::filesystem::path>& exe_dir) {
  if (auto dir = env("TOVARENIX_MLX_SCRIPTS")) return std::filesystem::path(*dir);
  // The executable's scripts folder counts only when the sidecar script is in it; the environment
  // variable is taken as given, unchecked.
  if (exe_dir && is_file(*exe_dir / "scripts" / kMlxSidecarScript)) return *exe_dir / "scripts";
  return build_time_scripts_dir();
}

std::filesystem::path mlx_scripts_dir() { return mlx_scripts_dir(process_env(), executable_dir()); }

std::uint32_t mlx_resolution(const EnvLookup& env) {
  auto value = env("TOVARENIX_MLX_RESOLUTION");
  // A value that lossy_utf8 would alter, or one that is not plain decimal within 32 bits, gives
  // the default instead of an error.
  if (!value || lossy_utf8(*value) != *value) return kMlxDefaultResolution;
  return parse_u32_decimal(*value).value_or(kMlxDefaultResolution);
}

std::uint32_t mlx_resolution() { return mlx_resolution(process_env()); }

EngineResult<MlxHandshake> parse_handshake(std::string_view text) {
  MlxHandshake hs;
  std::string_view rest = text;
  // Lines end at LF, and one CR before the LF is dropped. Lines without '=' and unknown keys are
  // skipped, and a repeated key keeps its last value.
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim_white_space(line.substr(0, eq));
    std::string_view value = trim_white_space(line.substr(eq + 1));
    // The texts reach the banner: one line each, whatever the child sent.
    if (key == "mlx_version") {
      hs.mlx_version = one_line_text(value);
    } else if (key == "device") {
      hs.device = one_line_text(value);
    } else if (key == "weights") {
      hs.weights = one_line_text(value);
    } else if (key == "selection") {
      hs.selection = one_line_text(value);
    } else if (key == "resolution") {
      // A value that does not parse becomes 0, which the check below treats as a missing key.
      hs.resolution = parse_u32_decimal(value).value_or(0);
    } else if (key == "mask_size") {
      hs.mask_size = parse_u32_decimal(value).value_or(0);
    }
  }
  if (hs.resolution == 0 || hs.mask_size == 0) {
    return fail(inference("the MLX sidecar's handshake is missing resolution or mask_size: " + quoted_form(text)));
  }
  return hs;
}

std::string describe_mlx_sidecar(const MlxHandshake& hs) {
  // A selection equal to kMlxEngineSelection is shown as instance-union, an empty one as unstated,
  // and anything else as sent.
  std::string selection = hs.selection.empty()                  ? std::string("unstated")
                          : hs.selection == kMlxEngineSelection ? std::string("instance-union")
                                                                : hs.selection;
  return "mlx " + hs.mlx_version + " on " + hs.device + " \u2014 " + std::to_string(hs.resolution) + "px input, " +
         std::to_string(hs.mask_size) + "px candidates, " + selection + " matte, weights " + hs.weights;
}

EngineResult<MlxSidecar> MlxSidecar::spawn(const MlxSidecarConfig& config) {
  // Both paths are checked before launch, so a missing file gets a message that names it instead
  // of a spawn error.
  if (!is_file(config.python)) {
    return fail(inference("MLX python is not at " + path_text(config.python) + std::string(kMlxPlatformNote)));
  }
  if (!is_file(config.script)) {
    return fail(inference("MLX sidecar script is not at " + path_text(config.script)));
  }

  ChildSpec launch;
  launch.argv = {
      config.python.string(), config.script.string(), "--resolution", std::to_string(config.resolution), "--prompt",
      config.prompt};
  if (config.weights) {
    launch.argv.push_back("--weights");
    launch.argv.push_back(config.weights->string());
  }
  // PYTHONPATH lets the script import the port from its checkout; PYTHONUNBUFFERED keeps the
  // child's replies from waiting in Python's output buffer.
  launch.env = {{"PYTHONPATH", config.port_dir.string()}, {"PYTHONUNBUFFERED", "1"}};
  launch.stderr_mode = ChildStderr::Inherit;
  auto child = ChildProcess::spawn(launch);
  if (!child) {
    return fail(inference("could not start the MLX sidecar (" + path_text(config.python) +
                          "): " + os_error_text(child.error())));
  }
  MlxSidecar sidecar(std::move(*child));
  // From here on every failure ends the child: dropping the ChildProcess closes our pipe
  // ends, kills a child that is still running and reaps it.
  auto abandon = [&sidecar](EngineError error) {
    sidecar.child_.reset();
    return fail(std::move(error));
  };

  std::uint8_t magic[8];
  // When this read goes through reader_'s buffer, any bytes past the magic stay there for
  // read_handshake, so both reads must use the same reader.
  if (auto r = sidecar.reader_.read_exact(sidecar.from_child(), magic); !r) {
    // Typically the child failed while loading and is on its way out; give it a
    // moment to finish, so that its own error is on the console, but no longer.
    sidecar.child_->close_stdin();
    // Both pipes are closed first, so the child meets closed pipes instead of waiting on us; the
    // wait is bounded by exit_grace and its outcome is ignored.
    sidecar.child_->close_stdout();
    sidecar.child_->wait_for(config.exit_grace);
    return abandon(
        inference("the MLX sidecar exited before it finished loading (" + r.error() + ") \u2014 its error is above"));
  }
  if (std::memcmp(magic, kMagic, sizeof magic) != 0) {
    return abandon(inference("the MLX sidecar sent something other than its handshake \u2014 wrong script?"));
  }
  auto handshake = sidecar.reader_.read_handshake(sidecar.from_child());
  if (!handshake) return abandon(handshake.error());
  // spawn returns only with a handshake whose resolution and mask_size are nonzero and whose
  // mask_size is within kMlxMaxMaskSize.
  sidecar.handshake_ = std::move(*handshake);
  return sidecar;
}

MlxSidecar& MlxSidecar::operator=(MlxSidecar&& other) noexcept {
  if (this != &other) {
    // The child already held is shut down first. Taking other's child with exchange leaves other
    // empty, so its own shutdown later does nothing.
    shutdown();
    child_ = std::exchange(other.child_, std::nullopt);
    reader_ = std::move(other.reader_);
    handshake_ = std::move(other.handshake_);
  }
  return *this;
}

MlxSidecar::MlxSidecar(MlxSidecar&& other) noexcept
    : child_(std::exchange(other.child_, std::nullopt)),
      reader_(std::move(other.reader_)),
      handshake_(std::move(other.handshake_)) {}

MlxSidecar::~MlxSidecar() { shutdown(); }

void MlxSidecar::shutdown() {
  if (!child_) return;
  ChildProcess& child = *child_;
  static constexpr std::uint8_t kBye[4] = {'B', 'Y', 'E', '!'};
  (void)child.write_all(kBye);  // a child that already ended cannot hear it; that is fine
  child.close_stdin();
  child.close_stdout();
  // Unless try_wait reports the child as ended, the child is terminated and waited for before
  // child_ is dropped.
  auto ended = child.try_wait();
  if (!ended || !*ended) child.terminate_and_wait();
  child_.reset();
}

MlxReadSome MlxSidecar::from_child() {
  return [this](std::span<std::uint8_t> out) -> Result<std::size_t, int> {
    // Once the child is gone, reads answer EBADF, which read_exact reports as an OS error rather
    // than as end of output.
    if (!child_) return fail(EBADF);
    return child_->read_some(out);
  };
}

Result<void, std::string> MlxReplyReader::read_exact(const MlxReadSome& read_some, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // Bytes left in the buffer from an earlier read are served first, so data read ahead is never
    // lost between calls.
    if (pos_ < len_) {
      std::size_t n = std::min(len_ - pos_, out.size() - done);
      std::memcpy(out.data() + done, buffer_.data() + pos_, n);
      pos_ += n;
      done += n;
      continue;
    }
    // Large bodies go straight into their destination; small reads are buffered.
    std::span<std::uint8_t> target = out.size() - done >= buffer_.size() ? out.subspan(done) : std::span(buffer_);
    auto n = read_some(target);
    if (!n) return fail(read_failure_text(n.error()));
    // Zero bytes means the child closed its output; this is reported as the end of output, not
    // retried.
    if (*n == 0) return fail(read_failure_text(0));
    if (target.data() == buffer_.data()) {
      pos_ = 0;
      len_ = *n;
    } else {
      done += *n;
    }
  }
  return {};
}

EngineResult<std::uint32_t> MlxReplyReader::read_u32(const MlxReadSome& read_some) {
  std::uint8_t bytes[4];
  if (auto r = read_exact(read_some, bytes); !r) return fail(stopped_sending(r.error()));
  return get_u32(bytes);
}

EngineResult<std::vector<float>> MlxReplyReader::read_f32s(const MlxReadSome& read_some, std::uint64_t n) {
  // In slices, so that a length the child announces but never sends costs no more
  // memory than what it did send.
  constexpr std::uint64_t kSlice = std::uint64_t{1} << 20;
  std::vector<float> values;
  while (values.size() < n) {
    const std::size_t done = values.size();
    // The vector grows by at most 2^20 floats (4 MiB) per read, so an announced 10 million floats
    // followed by a closed pipe allocates at most one slice past what arrived.
    values.resize(done + static_cast<std::size_t>(std::min<std::uint64_t>(n - done, kSlice)));
    // resize may move the storage, so the byte span is rebuilt from values.data() after each
    // growth, and the bytes land directly in the floats.
    std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(values.data() + done), (values.size() - done) * 4);
    if (auto r = read_exact(read_some, bytes); !r) return fail(stopped_sending(r.error()));
  }
  // The wire is little-endian; on a big-endian host each float's bytes are reassembled with
  // get_u32 and reinterpreted.
  if constexpr (std::endian::native == std::endian::big) {
    for (float& v : values) {
      auto raw = std::bit_cast<std::array<std::uint8_t, 4>>(v);
      v = std::bit_cast<float>(get_u32(raw.data()));
    }
  }
  return values;
}

EngineResult<std::string> MlxReplyReader::read_text(const MlxReadSome& read_some, std::uint32_t n) {
  // Sized to the announced length up front; both callers bound n first, and the bytes pass through
  // lossy_utf8 rather than being refused.
  std::string bytes(n, '\0');
  std::span<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
  if (auto r = read_exact(read_some, out); !r) return fail(stopped_sending(r.error()));
  return lossy_utf8(bytes);
}

EngineResult<MlxHandshake> MlxReplyReader::read_handshake(const MlxReadSome& read_some) {
  auto length = read_u32(read_some);
  if (!length) return fail(length.error());
  // Checked before read_text sizes its string, so a corrupt length cannot demand an unbounded
  // allocation.
  if (*length > kMlxMaxHandshakeBytes) {
    return fail(inference("the MLX sidecar announced a handshake of " + std::to_string(*length) +
                          " bytes, more than the " + std::to_string(kMlxMaxHandshakeBytes) +
                          " it may send \u2014 wrong script?"));
  }
  auto text = read_text(read_some, *length);
  if (!text) return fail(text.error());
  auto handshake = parse_handshake(*text);
  if (!handshake) return fail(handshake.error());
  // This bound on mask_size is what keeps read_reply's size products within 64 bits.
  if (handshake->mask_size > kMlxMaxMaskSize) {
    const std::string side = std::to_string(handshake->mask_size);
    return fail(shape("the MLX sidecar reports an implausible " + side + "x" + side + " logit plane"));
  }
  return handshake;
}

EngineResult<FrameOutput> MlxSidecar::run_frame(std::uint32_t width, std::uint32_t height,
                                                std::span<const std::uint8_t> rgb) {
  // Width and height are widened before multiplying, so 65536 x 65536 x 3 does not wrap in 32
  // bits.
  const std::uint64_t want = std::uint64_t{width} * height * 3;
  if (rgb.size() != want) {
    return fail(EngineError::FrameSize{width, height, rgb.size(), want});
  }
  if (!child_) return fail(inference("the MLX sidecar stopped reading frames: it was shut down"));
  const auto start = Clock::now();

  // Four tag bytes, then width and height as little-endian u32; the header and all pixels must be
  // written before the reply is read.
  std::uint8_t header[12] = {'F', 'R', 'A', 'M'};
  put_u32(header + 4, width);
  put_u32(header + 8, height);
  auto written = child_->write_all(header);
  // The pixels are sent only when the header went through, so the first write failure is the one
  // reported.
  if (written) written = child_->write_all(rgb);
  if (!written) {
    return fail(inference("the MLX sidecar stopped reading frames: " + os_error_text(written.error())));
  }

  auto out = reader_.read_reply(from_child(), handshake_.mask_size);
  if (!out) return fail(out.error());
  const std::chrono::duration<double> seconds = Clock::now() - start;
  out->transfer.input_bytes = want;
  // The whole round trip, from send to reply, is counted as vision time.
  out->stages.vision_s = seconds.count();
  return out;
}

EngineResult<FrameOutput> MlxReplyReader::read_reply(const MlxReadSome& read_some, std::uint32_t mask_size) {
  std::uint8_t tag[4];
  if (auto r = read_exact(read_some, tag); !r) return fail(stopped_sending(r.error()));

  // Candidate reply: count, grid height and grid width, then count planes of floats, count
  // instance logits and one presence logit.
  if (std::memcmp(tag, "INST", 4) == 0) {
    auto count = read_u32(read_some);
    if (!count) return fail(count.error());
    auto grid_h = read_u32(read_some);
    if (!grid_h) return fail(grid_h.error());
    auto grid_w = read_u32(read_some);
    if (!grid_w) return fail(grid_w.error());
    const std::uint32_t side = mask_size;
    // The grid must be the square the handshake promised, mask_size on each side, or the reply
    // fails before its bodies are read.
    if (*grid_h != side || *grid_w != side) {
      return fail(shape("the MLX sidecar sent " + std::to_string(*count) + " " + std::to_string(*grid_h) + "x" +
                        std::to_string(*grid_w) + " planes after promising " + std::to_string(side) + "x" +
                        std::to_string(side)));
    }
    if (*count == 0) {
      return fail(
          shape("the MLX sidecar sent no candidates at all. An empty *selection* is a normal frame "
                "and is decided here; an empty candidate set means the decoder returned nothing, "
                "which is not"));
    }
    // At most 2^32 planes of at most 4096x4096: the products fit in 64 bits.
    const std::uint64_t plane_floats = std::uint64_t{*count} * *grid_h * *grid_w;
    // 3 planes of 288x288 give plane_floats 248832 and reply_bytes 4 x (248832 + 3 + 1) = 995344,
    // checked against the limit before any body is read.
    const std::uint64_t reply_bytes = 4 * (plane_floats + *count + 1);
    if (reply_bytes > kMlxMaxCandidateBytes) {
      return fail(shape("the MLX sidecar sent " + std::to_string(*count) + " " + std::to_string(*grid_h) + "x" +
                        std::to_string(*grid_w) + " planes, " + std::to_string(reply_bytes) +
                        " bytes of candidates, more than the " + std::to_string(kMlxMaxCandidateBytes) +
                        " one frame may take"));
    }
    FrameOutput out;
    auto planes = read_f32s(read_some, plane_floats);
    if (!planes) return fail(planes.error());
    auto instances = read_f32s(read_some, *count);
    if (!instances) return fail(instances.error());
    auto presence = read_f32s(read_some, 1);
    if (!presence) return fail(presence.error());

    out.mask_logits = std::move(*planes);
    out.instance_logits = std::move(*instances);
    out.presence_logits = std::move(*presence);
    out.grid_h = *grid_h;
    out.grid_w = *grid_w;
    out.transfer.mask_bytes = reply_bytes;
    out.transfer.host_copy_bytes = reply_bytes;  // read out of the pipe into our buffers
    return out;
  }

  // Error reply: a length and that much text, which becomes this frame's error; the sidecar is not
  // shut down, so later frames still go to it.
  if (std::memcmp(tag, "ERR!", 4) == 0) {
    auto length = read_u32(read_some);
    if (!length) return fail(length.error());
    if (*length > kMlxMaxErrorBytes) {
      return fail(inference("the MLX sidecar announced an error message of " + std::to_string(*length) +
                            " bytes, more than the " + std::to_string(kMlxMaxErrorBytes) + " it may send"));
    }
    auto text = read_text(read_some, *length);
    if (!text) return fail(text.error());
    // Trimmed and joined onto one line so that it reads as a single error message.
    return fail(inference("MLX: " + one_line_text(trim_white_space(*text))));
  }

  // Any other tag is shown as four decimal byte values, since its bytes need not be printable.
  std::string shown = "[";
  for (int i = 0; i < 4; ++i) {
    if (i > 0) shown += ", ";
    shown += std::to_string(tag[i]);
  }
  shown += "]";
  return fail(inference("the MLX sidecar sent tag " + shown + ", which is not a set of candidates"));
}

}  // namespace tvx
