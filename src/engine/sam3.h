// The opened segmentation engine. Engine::open turns EngineOptions into a ready
// engine (vocabulary check, then by backend: null, the MLX sidecar, or ONNX Runtime
// with its loader thread, sam3_loader.h, each behind engine_backend.h); run_frame
// turns one frame into candidates; one thread at a time uses it. The ONNX Runtime
// state the loader leaves is OrtState; run_frame_ort takes a frame through it on the
// host path (sam3_host_path.h) or the bound path (sam3_bound_path.h).
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/frame_types.h"
#include "core/options.h"
#include "engine/binding.h"
#include "platform/values.h"
#include "processing/preprocess_head.h"
#include "processing/tail.h"
#include "runtime/device.h"
#include "runtime/model_files.h"

namespace tvx {

enum class FramePath { Bound, Unbound };

// One concept of the prompt with the text features the decoder takes.
struct ConceptFeatures {
  std::string phrase;
  std::vector<float> features;  // 32 x 256 when valid
  std::vector<bool> mask;       // 32 flags when valid
};

// The ONNX Runtime state, as the loader leaves it and the frame path reads it.
struct OrtState {
  FramePath frame_path = FramePath::Unbound;
  // Optional rather than null handles: releasing even a null handle calls into the
  // runtime.
  std::optional<Ort::Session> vision;
  std::optional<Ort::Session> decoder;
  std::vector<ConceptFeatures> concepts;
  // The bound path (device profile, bindings, shared input buffer, graphs). Declared
  // so that they are released before the sessions, and the buffer before the
  // allocator it came from.
  std::optional<DeviceProfile> device;
  std::unique_ptr<DeviceBindings> bindings;
  std::shared_ptr<Ort::Value> input_buffer;
  std::optional<PostprocessTail> tail;
  std::optional<PreprocessHead> head;
  std::optional<MatteToPlate> plate;
  // Why resizing on the device was turned off, once a head could not be built.
  std::optional<std::string> head_fallback;
  // How often a head and a plate graph were built (each build costs a session).
  std::uint64_t head_builds = 0;
  std::uint64_t plate_builds = 0;
  PostProcessSettings post_process;  // the engine options', for the plate graphs
  bool device_resize = false;
  bool features_from_storage = true;
  // False once the features of an encoded concept could not be stored.
  bool new_features_stored = true;
  // A mask buffer the run gave back, for the next frame's copy.
  std::vector<float> spare_masks;
};

class MlxSidecar;
class EngineBackend;

class Engine {
 public:
  static EngineResult<Engine> open(EngineOptions options);
  // Opens as `open` does, but binds the sessions on `device` whatever provider runs
  // them: the bound path then runs on the CPU provider with the CPU profile.
  static EngineResult<Engine> open_on_device(EngineOptions options, DeviceProfile device);

  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;
  ~Engine();

  // Nothing for the null backend (no candidates); totals grow by every frame that
  // succeeds and never by one that fails.
  EngineResult<std::optional<FrameOutput>> run_frame(const FrameInput& input);
  // A frame's mask_logits, done with, for a later frame to copy into.
  void reuse_masks(std::vector<float>&& masks);
  // The self-check's frame: raw RGB8 to a matte, resized and post-processed on the host.
  EngineResult<Matte> run_benchmark_frame(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgb);
  bool resizes_on_device() const;

  const std::string& reason() const { return reason_; }
  Backend backend() const { return backend_; }
  const EngineOptions& options() const { return options_; }
  const std::optional<ModelFiles>& model_files() const { return model_files_; }
  const FrameStats& totals() const { return totals_; }
  bool features_from_storage() const { return features_from_storage_; }
  // False when a concept was encoded and its features could not be stored for the
  // next run (an engine cache that cannot be written).
  bool new_features_stored() const { return new_features_stored_; }
  // The sidecar, for an MLX engine.
  const MlxSidecar* mlx() const;
  // The ONNX Runtime state, for an ONNX Runtime engine; nothing for MLX and null.
  const OrtState* ort() const;

 private:
  Engine();
  static EngineResult<Engine> open_with(EngineOptions options, std::optional<DeviceProfile> device);

  std::unique_ptr<EngineBackend> impl_;
  std::string reason_;
  Backend backend_ = Backend::Null;
  EngineOptions options_;
  std::optional<ModelFiles> model_files_;
  FrameStats totals_;
  bool features_from_storage_ = true;
  bool new_features_stored_ = true;
};

// Binds the two sessions to buffers on state.device (see binding.h) and fills the
// text buffers with concept 0; the state is Bound afterwards. Runtime failures are
// Session errors naming `vision_path`.
EngineResult<void> bind_sessions(OrtState& state, const std::filesystem::path& vision_path);

// One frame: vision once, decoder once per concept, concepts united. Unbound: host
// tensors in and candidates out. Bound: buffers stay on the device, the graphs
// post-process each concept there and the frame comes back as a finished matte.
EngineResult<FrameOutput> run_frame_ort(OrtState& state, const FrameInput& input);

}  // namespace tvx
