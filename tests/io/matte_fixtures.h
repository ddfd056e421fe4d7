// Mattes like the engine writes, for the matte writer's tests and benchmarks: a
// person's silhouette with edges blurred over a few dozen pixels, semi-transparent
// hair, a soft floor shadow; and the same with film grain over all of it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tvx::fixtures {

namespace matte_detail {

struct Point {
  double x, y;
};

// Signed distance (pixels) from p to a capsule: the segment a-b widened by r.
inline double capsule(Point p, Point a, Point b, double r) {
  const double bax = b.x - a.x, bay = b.y - a.y;
  const double t = std::clamp(((p.x - a.x) * bax + (p.y - a.y) * bay) / (bax * bax + bay * bay), 0.0, 1.0);
  const double dx = p.x - a.x - bax * t, dy = p.y - a.y - bay * t;
  return std::sqrt(dx * dx + dy * dy) - r;
}

// Roughly the signed distance (pixels) to an ellipse; exact on its axes.
inline double ellipse(Point p, Point c, double rx, double ry) {
  const double dx = (p.x - c.x) / rx, dy = (p.y - c.y) / ry;
  return (std::sqrt(dx * dx + dy * dy) - 1.0) * std::min(rx, ry);
}

}  // namespace matte_detail

// A soft-edged subject: head, neck, body and arms, blurred over about 1.5% of the
// height, hair strands above the head fading out, and a wide shadow at the bottom.
inline std::vector<std::uint8_t> soft_matte(std::uint32_t w, std::uint32_t h) {
  using matte_detail::Point;
  std::vector<std::uint8_t> m(std::size_t{w} * h);
  const double s = h, cx = 0.5 * w;
  const double ramp = std::max(1.0, 0.015 * s);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const Point p{x + 0.5, y + 0.5};
      const double head = matte_detail::ellipse(p, {cx, 0.24 * s}, 0.085 * s, 0.11 * s);
      double d = head;
      d = std::min(d, matte_detail::capsule(p, {cx, 0.32 * s}, {cx, 0.40 * s}, 0.045 * s));
      d = std::min(d, matte_detail::capsule(p, {cx, 0.50 * s}, {cx, 1.05 * s}, 0.15 * s));
      d = std::min(d, matte_detail::capsule(p, {cx - 0.14 * s, 0.47 * s}, {cx - 0.30 * s, 0.80 * s}, 0.05 * s));
      d = std::min(d, matte_detail::capsule(p, {cx + 0.14 * s, 0.47 * s}, {cx + 0.26 * s, 0.62 * s}, 0.05 * s));
      double a = std::clamp(0.5 - d / ramp, 0.0, 1.0);
      a = a * a * (3 - 2 * a);
      // Hair: strands that thin out over a band above and beside the head.
      if (head > 0 && head < 0.05 * s && y < 0.3 * s) {
        const double strands = 0.5 + 0.5 * std::sin(x * 0.35 + 3.0 * std::sin(y * 0.021));
        a = std::max(a, (1.0 - head / (0.05 * s)) * strands * 0.8);
      }
      // A floor shadow: a wide, smooth gradient.
      const double fy = (y - 0.97 * s) / (0.04 * s), fx = (x - cx) / (0.35 * s);
      a = std::max(a, 0.35 * std::exp(-(fx * fx + fy * fy)));
      m[std::size_t{y} * w + x] = static_cast<std::uint8_t>(std::lround(a * 255));
    }
  }
  return m;
}

// soft_matte with grain: every pixel moved by up to +-amplitude (triangular
// distribution), clamped to 0..255.
inline std::vector<std::uint8_t> grainy_matte(std::uint32_t w, std::uint32_t h, int amplitude = 6,
                                              std::uint64_t seed = 1) {
  std::vector<std::uint8_t> m = soft_matte(w, h);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  const auto next = [&state] {  // xorshift64
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const int span = 2 * amplitude + 1;
  for (auto& v : m) {
    const std::uint64_t r = next();
    const int grain = static_cast<int>((r & 0xFFFF) % static_cast<unsigned>(span)) +
                      static_cast<int>(((r >> 16) & 0xFFFF) % static_cast<unsigned>(span)) - 2 * amplitude;
    v = static_cast<std::uint8_t>(std::clamp(int{v} + grain / 2, 0, 255));
  }
  return m;
}

}  // namespace tvx::fixtures
