// What the run needs of an opened segmentation engine, and how it opens one. The
// run drives an opened engine only through this interface, so the real engine plugs
// in through an adapter and tests use a scripted fake.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/frame_types.h"
#include "core/options.h"
#include "platform/values.h"

namespace tvx {

// The model set an engine resolved, as far as the banner shows it.
struct LoadedModelSet {
  std::string label;                     // "int8+fp16", "fp16" or "fp32"
  std::filesystem::path vision_encoder;  // the banner shows its file name
  std::uint64_t bytes = 0;               // summed size of the model files
};

class EnginePort {
 public:
  virtual ~EnginePort() = default;

  // One frame, in plan order, always from the same thread. Nothing (no candidates,
  // no device matte) for the null backend, whose writer fills mid-grey itself.
  virtual EngineResult<std::optional<FrameOutput>> run_frame(const FrameInput& input) = 0;
  // True when the engine wants decoded pixels rather than the resized model input.
  virtual bool resizes_on_device() const = 0;
  // The backend it runs on; never auto.
  virtual Backend backend() const = 0;
  virtual std::string reason() const = 0;
  // True when every concept's features came from stored prompt-feature files.
  virtual bool features_from_store() const = 0;
  // False when the features of a concept it encoded could not be stored for next time.
  virtual bool new_features_stored() const = 0;
  // Present when a model set was resolved (absent for mlx and null).
  virtual std::optional<LoadedModelSet> model_set() const = 0;
  // The sidecar's one-line description, for an MLX engine.
  virtual std::optional<std::string> sidecar_description() const = 0;
  virtual const EngineOptions& options() const = 0;
  // Running totals over the frames run so far.
  virtual FrameStats totals() const = 0;
  // The writer's post-process time joins the engine's postprocess total once per run.
  virtual void add_postprocess_seconds(double seconds) = 0;
  // A frame's mask_logits the run is done with, handed back on the engine's thread
  // for a later frame to fill; an engine that has no use for it drops it.
  virtual void reuse_masks(std::vector<float>&& masks) { std::vector<float> dropped = std::move(masks); }
};

// Opens an engine, blocking until it is ready; may run on any thread.
using EngineOpener = std::function<EngineResult<std::unique_ptr<EnginePort>>(EngineOptions options)>;

// The opener run() uses when none is given: the segmentation engine itself.
EngineOpener default_engine_opener();

}  // namespace tvx
