// The bound path of one frame (TensorRT, CUDA, or any provider on a device profile):
// the model input reaches the bound vision input through the pre-process head, one per
// frame size (the host resize for the rest of the run once a head cannot be built);
// vision and decoder run on the bound buffers, the features never leaving the device;
// per concept the post-process tail and the matte-to-plate graph (rebuilt only when
// the grid or the plate size changes: the post-process settings are fixed for the
// engine's life) make the matte there, and the concepts are united by the byte
// maximum. Only the finished matte comes back, as FrameOutput::device_matte.
#pragma once

#include "core/error.h"
#include "core/frame_types.h"
#include "engine/sam3.h"

namespace tvx {

// `state` must be Bound (sam3_loader.h, bind_sessions); a state without its bindings
// or tail is a broken invariant. Runtime failures become EngineErrors.
EngineResult<FrameOutput> run_bound_frame(OrtState& state, const FrameInput& input);

}  // namespace tvx
