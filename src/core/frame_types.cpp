/*
 * Adds one frame's stats into running totals, summing every byte count and time.
 */
#include "core/frame_types.h"

namespace tvx {

void FrameStats::add(const FrameStats& f) {
  auto& t = transfer;
  const auto& o = f.transfer;
  t.input_bytes += o.input_bytes;
  t.input_copy_s += o.input_copy_s;
  t.vision_run_s += o.vision_run_s;
  t.fpn_bytes += o.fpn_bytes;
  t.fpn_extract_s += o.fpn_extract_s;
  t.fpn_rebuild_s += o.fpn_rebuild_s;
  t.decoder_run_s += o.decoder_run_s;
  t.mask_bytes += o.mask_bytes;
  t.masks_copy_s += o.masks_copy_s;
  t.host_copy_bytes += o.host_copy_bytes;
  t.host_copy_s += o.host_copy_s;
  // OR rather than sum: the totals report input_in_place once any frame read its input where it
  // lay.
  t.input_in_place = t.input_in_place || o.input_in_place;
  stages.preprocess_s += f.stages.preprocess_s;
  stages.vision_s += f.stages.vision_s;
  stages.decode_s += f.stages.decode_s;
  stages.postprocess_s += f.stages.postprocess_s;
}

}  // namespace tvx
