// The ONNX Runtime backend's loader: each concept's text features (stored, or encoded
// with the text encoder and stored for the next run), then the vision and decoder
// sessions; given a device, the sessions are bound to buffers there (binding.h) and
// the post-process tail is built, so the frames take the bound path. It runs on its
// own thread, "sam3-load", with a large stack, while the caller waits.
#pragma once

#include <optional>

#include "core/error.h"
#include "core/options.h"
#include "engine/sam3.h"
#include "platform/values.h"
#include "runtime/device.h"
#include "runtime/model_files.h"

namespace tvx {

// The device the sessions are bound on: the CUDA profile on tensorrt and cuda, none otherwise.
std::optional<DeviceProfile> bound_device_for(Backend provider);

// With no text encoder among `files`, every concept of the prompt must have stored
// features: checked before the loader's thread starts, failing as the loader would.
EngineResult<void> check_stored_features(const ModelFiles& files, const EngineOptions& options);

// The loader: concept features (stored, or encoded and stored), then the sessions,
// bound on `device` when given (and unbound when not). spawn_loader runs it on the
// thread "sam3-load" and blocks until it ends.
EngineResult<OrtState> spawn_loader(const ModelFiles& files, const EngineOptions& options, Backend provider,
                                    std::optional<DeviceProfile> device);
EngineResult<OrtState> loader_thread_main(const ModelFiles& files, const EngineOptions& options, Backend provider,
                                          const std::optional<DeviceProfile>& device);

}  // namespace tvx
