#include "engine/decoder_outputs.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "platform/saturating.h"
#include "runtime/ort.h"

namespace tvx {
namespace {

// The copy lands in `reuse` when it has room for `room_for` tensors of this size, else in
// a fresh buffer with that room, so the tensors appended after it never move it.
std::vector<float> copy_floats(const Ort::Value& value, std::vector<float> reuse = {}, std::size_t room_for = 1) {
  const std::size_t count = value.GetTensorTypeAndShapeInfo().GetElementCount();
  const float* data = const_cast<Ort::Value&>(value).GetTensorMutableData<float>();
  const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(mul_sat(count, room_for), SIZE_MAX));
  if (reuse.capacity() < room) {
    reuse = std::vector<float>();
    reuse.reserve(room);
  }
  reuse.assign(data, data + count);  // within the capacity: nothing to fill, nothing moved
  return reuse;
}

// Appends `from` to `to`, returning the bytes copied: a growth past the capacity also
// copies what `to` already held into its new buffer.
std::uint64_t append_floats(std::vector<float>& to, std::span<const float> from) {
  const std::size_t moved = to.capacity() - to.size() < from.size() ? to.size() : 0;
  to.insert(to.end(), from.begin(), from.end());
  return 4 * std::uint64_t{moved + from.size()};
}

}  // namespace

EngineResult<DecoderOutputs> extract_decoder_outputs(std::vector<Ort::Value>& outputs,
                                                     const std::vector<std::string>& names, std::vector<float> reuse,
                                                     std::size_t passes) {
  const Ort::Value* masks = nullptr;
  const Ort::Value* logits = nullptr;
  const Ort::Value* presence = nullptr;
  for (std::size_t i = 0; i < names.size() && i < outputs.size(); ++i) {
    if (names[i] == "pred_masks") masks = &outputs[i];
    if (names[i] == "pred_logits") logits = &outputs[i];
    if (names[i] == "presence_logits") presence = &outputs[i];
  }
  if (!masks || !logits || !presence)
    return fail(EngineError(EngineError::Inference{"the decoder did not return its mask outputs"}));
  try {
    const auto dims = masks->GetTensorTypeAndShapeInfo().GetShape();
    DecoderOutputs out;
    out.masks = copy_floats(*masks, std::move(reuse), passes);
    out.logits = copy_floats(*logits);
    out.presence = copy_floats(*presence);
    if (dims.size() != 4) return fail(EngineError(EngineError::Shape{"pred_masks has shape " + dims_text(dims)}));
    out.grid_h = static_cast<std::uint64_t>(dims[2]);
    out.grid_w = static_cast<std::uint64_t>(dims[3]);
    out.bytes = 4 * (out.masks.size() + out.logits.size() + out.presence.size());
    out.copied_bytes = out.bytes;
    // The writer reads one plane per logit: a decoder that disagrees with itself must
    // stop here, not read past the mask buffer later.
    const std::uint64_t plane = out.grid_h * out.grid_w;
    if (out.masks.size() != plane * out.logits.size())
      return fail(
          EngineError(EngineError::Shape{"pred_masks holds " + std::to_string(plane ? out.masks.size() / plane : 0) +
                                         " planes of " + std::to_string(out.grid_h) + "x" + std::to_string(out.grid_w) +
                                         " for " + std::to_string(out.logits.size()) + " pred_logits"}));
    return out;
  } catch (const std::exception& e) {
    return fail(engine_error_from_ort(e));
  }
}

EngineResult<void> union_concept_outputs(DecoderOutputs& acc, DecoderOutputs pass, std::size_t concepts_before) {
  if (concepts_before == 0) {
    acc.grid_h = pass.grid_h;
    acc.grid_w = pass.grid_w;
  } else if (pass.grid_h != acc.grid_h || pass.grid_w != acc.grid_w) {
    return fail(EngineError(EngineError::Shape{"one phrase decoded to a " + std::to_string(acc.grid_h) + "x" +
                                               std::to_string(acc.grid_w) + " mask grid and another to " +
                                               std::to_string(pass.grid_h) + "x" + std::to_string(pass.grid_w)}));
  }
  if (pass.presence.size() != 1)
    return fail(EngineError(EngineError::Shape{"presence_logits has " + std::to_string(pass.presence.size()) +
                                               " entries, and one phrase's pass produces one"}));
  // Instances are paired with their concept by position (n = logits / concepts), so
  // every concept must bring the same number.
  if (concepts_before > 0) {
    const std::size_t n = acc.logits.size() / concepts_before;
    if (pass.logits.size() != n)
      return fail(EngineError(EngineError::Shape{"one phrase decoded to " + std::to_string(n) +
                                                 " instances and another to " + std::to_string(pass.logits.size())}));
  }
  std::uint64_t appended = 0;
  if (concepts_before == 0) {
    acc.masks = std::move(pass.masks);  // the first pass's buffer is the frame's
  } else {
    appended += append_floats(acc.masks, pass.masks);
  }
  appended += append_floats(acc.logits, pass.logits);
  appended += append_floats(acc.presence, std::span<const float>(pass.presence).first(1));
  acc.bytes += pass.bytes;
  acc.copied_bytes += pass.copied_bytes + appended;
  return {};
}

}  // namespace tvx
