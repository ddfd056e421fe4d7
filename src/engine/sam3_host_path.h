// The host path of one frame (the CPU provider, or any provider the sessions are not
// bound on a device for): the model input, pre-processed by a lane or here from RGB8
// pixels, is wrapped as a host tensor where it lies; the vision features are handed to
// the decoder where the runtime left them, for each concept; only the decoder's
// candidates are copied out (decoder_outputs.h), united over the concepts, to go back
// as the FrameOutput the writer post-processes on the host.
#pragma once

#include "core/error.h"
#include "core/frame_types.h"
#include "engine/sam3.h"

namespace tvx {

// `state` holds the loader's unbound sessions. FrameSize for pixels that do not fill
// their frame, Shape for a model input or concept features of the wrong size; runtime
// failures become EngineErrors.
EngineResult<FrameOutput> run_host_frame(OrtState& state, const FrameInput& input);

}  // namespace tvx
