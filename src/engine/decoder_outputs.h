// The decoder's candidates on the host: one concept's pass copied out of the runtime
// (mask planes, instance logits, presence) and the frame's concepts appended into one
// set, in concept order, for the writer's host post-process. The frame's mask buffer
// is made with room for every concept, so appending never moves it, and can be a
// buffer the run gave back, whose pages are already mapped.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace tvx {

// One concept's decoder pass copied to the host.
struct DecoderOutputs {
  std::vector<float> masks;
  std::vector<float> logits;
  std::vector<float> presence;
  std::uint64_t grid_h = 0;
  std::uint64_t grid_w = 0;
  std::uint64_t bytes = 0;         // taken out of the runtime
  std::uint64_t copied_bytes = 0;  // copied in host memory to get here: the bytes, and any appending
};

// Reads pred_masks (must be 4-D), pred_logits and presence_logits by name. Also checks
// that the planes match the logits, so the writer can never read past the masks. The
// masks are copied into `reuse` when it can hold them: its pages are already mapped,
// where a fresh buffer of SAM 3's size costs a page fault per 4 KiB. The masks' buffer
// has room for `passes` such passes, so appending the frame's other concepts never moves it.
EngineResult<DecoderOutputs> extract_decoder_outputs(std::vector<Ort::Value>& outputs,
                                                     const std::vector<std::string>& names,
                                                     std::vector<float> reuse = {}, std::size_t passes = 1);
// Appends one concept's pass; every concept must decode to one grid, one presence
// value and the same instance count.
EngineResult<void> union_concept_outputs(DecoderOutputs& accumulator, DecoderOutputs pass, std::size_t concepts_before);

}  // namespace tvx
