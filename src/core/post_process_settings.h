// PostProcessSettings: how a frame's candidates become its matte, on the host and on
// the device alike: which instances are kept (threshold), the gain on the mask logits
// and the filter that carries them up to the plate. Its initialisers are these
// settings' only defaults; EngineOptions holds it, and the post-process takes it whole.
#pragma once

#include "platform/values.h"

namespace tvx {

struct PostProcessSettings {
  float threshold = 0.5f;
  float alpha_gain = 4.0f;
  EdgeFilter edge = EdgeFilter::Bicubic;

  bool operator==(const PostProcessSettings&) const = default;
};

}  // namespace tvx
