// Four f32 lanes for the strict single-precision loops of the host pre- and
// post-process. Each lane operation is one IEEE single-precision rounding, the same
// as the scalar operation it stands for.
#pragma once

#include <cstring>

namespace tvx::lanes {

using f4 = float __attribute__((vector_size(16)));

inline f4 load4(const float* p) {
  f4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(float* p, f4 v) { std::memcpy(p, &v, sizeof v); }
inline f4 splat(float x) { return f4{x, x, x, x}; }

}  // namespace tvx::lanes
