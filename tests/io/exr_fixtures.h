// Small EXR files written with OpenEXR for the reader's tests and benchmarks.
#pragma once

#include <Imath/half.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfCompression.h>
#include <OpenEXR/ImfDeepFrameBuffer.h>
#include <OpenEXR/ImfDeepScanLineOutputPart.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfLineOrder.h>
#include <OpenEXR/ImfMultiPartOutputFile.h>
#include <OpenEXR/ImfOutputPart.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfTileDescription.h>
#include <OpenEXR/ImfTiledOutputPart.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace tvx::fixtures {

// One channel: its name, stored pixel type and one value per data-window pixel, row-major.
struct ExrPlane {
  std::string name;
  Imf::PixelType type = Imf::HALF;
  std::vector<float> values;
};

struct ExrPart {
  enum Kind { Scanline, Tiled, Deep };
  Kind kind = Scanline;
  int width = 1;
  int height = 1;
  int min_x = 0;  // data window's top-left corner
  int min_y = 0;
  bool has_display = false;  // else the display window is the data window
  Imath::Box2i display;
  Imf::Compression compression = Imf::ZIP_COMPRESSION;
  Imf::LineOrder order = Imf::INCREASING_Y;
  Imf::LevelMode levels = Imf::ONE_LEVEL;
  int tile = 16;
  bool stray_tiles = false;  // a scanline part that carries a tile description all the same
  std::vector<ExrPlane> planes;
};

// A deterministic sample of channel c at (x, y): mostly inside [0, 1], with negatives,
// values above 1 and a few NaN and infinities, so every clamp and special case is hit.
inline float sample_value(int x, int y, int c) {
  const unsigned h = static_cast<unsigned>(x) * 73856093u ^ static_cast<unsigned>(y) * 19349663u ^
                     static_cast<unsigned>(c) * 83492791u;
  switch (h % 61) {
    case 0: return std::numeric_limits<float>::quiet_NaN();
    case 1: return std::numeric_limits<float>::infinity();
    case 2: return -std::numeric_limits<float>::infinity();
    case 3: return -0.25f;
    case 4: return 3.5f;
    default: return static_cast<float>((h >> 6) % 100003) / 100000.0f;
  }
}

inline std::vector<float> plane_of(int width, int height, int c, int min_x = 0, int min_y = 0) {
  std::vector<float> v(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) v[static_cast<std::size_t>(y) * width + x] = sample_value(x + min_x, y + min_y, c);
  return v;
}

// R, G, B (and A when asked) of the given type, values from sample_value.
inline ExrPart rgb_part(int width, int height, Imf::PixelType type, bool alpha = false,
                        const std::string& prefix = "") {
  ExrPart p;
  p.width = width;
  p.height = height;
  const char* names[4] = {"R", "G", "B", "A"};
  for (int c = 0; c < (alpha ? 4 : 3); ++c) p.planes.push_back({prefix + names[c], type, plane_of(width, height, c)});
  return p;
}

namespace detail {

// Typed storage for one plane of one level.
struct PlaneBuffer {
  Imf::PixelType type;
  std::vector<char> bytes;
  static std::size_t size_of(Imf::PixelType t) { return t == Imf::HALF ? 2 : 4; }
  PlaneBuffer(Imf::PixelType t, const std::vector<float>& values) : type(t), bytes(values.size() * size_of(t)) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      char* at = bytes.data() + i * size_of(t);
      if (t == Imf::HALF) {
        const half h(values[i]);
        const std::uint16_t bits = h.bits();
        std::memcpy(at, &bits, 2);
      } else if (t == Imf::FLOAT) {
        std::memcpy(at, &values[i], 4);
      } else {
        const auto u = static_cast<std::uint32_t>(values[i]);
        std::memcpy(at, &u, 4);
      }
    }
  }
};

inline Imf::Header header_of(const ExrPart& p, int index) {
  const Imath::Box2i data(Imath::V2i(p.min_x, p.min_y), Imath::V2i(p.min_x + p.width - 1, p.min_y + p.height - 1));
  Imf::Header h(p.has_display ? p.display : data, data);
  h.compression() = p.compression;
  h.lineOrder() = p.order;
  for (const auto& plane : p.planes) h.channels().insert(plane.name, Imf::Channel(plane.type));
  h.setName("part" + std::to_string(index));
  if (p.kind == ExrPart::Tiled) {
    h.setTileDescription(Imf::TileDescription(p.tile, p.tile, p.levels));
    h.setType(Imf::TILEDIMAGE);
  } else if (p.kind == ExrPart::Deep) {
    h.setType(Imf::DEEPSCANLINE);
  } else {
    if (p.stray_tiles) h.setTileDescription(Imf::TileDescription(p.tile, p.tile, p.levels));
    h.setType(Imf::SCANLINEIMAGE);
  }
  return h;
}

inline void write_flat(Imf::MultiPartOutputFile& file, int index, const ExrPart& p) {
  std::vector<PlaneBuffer> buffers;
  for (const auto& plane : p.planes) buffers.emplace_back(plane.type, plane.values);
  const Imath::Box2i data(Imath::V2i(p.min_x, p.min_y), Imath::V2i(p.min_x + p.width - 1, p.min_y + p.height - 1));
  Imf::FrameBuffer fb;
  for (std::size_t i = 0; i < p.planes.size(); ++i) {
    fb.insert(p.planes[i].name, Imf::Slice::Make(p.planes[i].type, buffers[i].bytes.data(), data));
  }
  Imf::OutputPart out(file, index);
  out.setFrameBuffer(fb);
  out.writePixels(p.height);
}

// Level (0, 0) holds the planes; every reduced level is a constant 0.75, so a reader that
// decoded one would show it.
inline void write_tiled(Imf::MultiPartOutputFile& file, int index, const ExrPart& p) {
  Imf::TiledOutputPart out(file, index);
  auto write_level = [&](int lx, int ly) {
    const Imath::Box2i dw = out.dataWindowForLevel(lx, ly);
    const std::size_t n = static_cast<std::size_t>(dw.max.x - dw.min.x + 1) * (dw.max.y - dw.min.y + 1);
    std::vector<PlaneBuffer> buffers;
    for (const auto& plane : p.planes) {
      buffers.emplace_back(plane.type, lx == 0 && ly == 0 ? plane.values : std::vector<float>(n, 0.75f));
    }
    Imf::FrameBuffer fb;
    for (std::size_t i = 0; i < p.planes.size(); ++i) {
      fb.insert(p.planes[i].name, Imf::Slice::Make(p.planes[i].type, buffers[i].bytes.data(), dw));
    }
    out.setFrameBuffer(fb);
    out.writeTiles(0, out.numXTiles(lx) - 1, 0, out.numYTiles(ly) - 1, lx, ly);
  };
  if (p.levels == Imf::RIPMAP_LEVELS) {
    for (int ly = 0; ly < out.numYLevels(); ++ly)
      for (int lx = 0; lx < out.numXLevels(); ++lx) write_level(lx, ly);
  } else {
    for (int l = 0; l < out.numLevels(); ++l) write_level(l, l);
  }
}

// One sample per pixel.
inline void write_deep(Imf::MultiPartOutputFile& file, int index, const ExrPart& p) {
  const std::size_t n = static_cast<std::size_t>(p.width) * p.height;
  std::vector<std::uint32_t> counts(n, 1);
  std::vector<PlaneBuffer> buffers;
  std::vector<std::vector<char*>> pointers;
  for (const auto& plane : p.planes) {
    buffers.emplace_back(plane.type, plane.values);
    std::vector<char*> ptrs(n);
    for (std::size_t i = 0; i < n; ++i) ptrs[i] = buffers.back().bytes.data() + i * PlaneBuffer::size_of(plane.type);
    pointers.push_back(std::move(ptrs));
  }
  Imf::DeepFrameBuffer fb;
  fb.insertSampleCountSlice(Imf::Slice(Imf::UINT, reinterpret_cast<char*>(counts.data()), sizeof(std::uint32_t),
                                       sizeof(std::uint32_t) * p.width));
  for (std::size_t i = 0; i < p.planes.size(); ++i) {
    fb.insert(p.planes[i].name,
              Imf::DeepSlice(p.planes[i].type, reinterpret_cast<char*>(pointers[i].data()), sizeof(char*),
                             sizeof(char*) * p.width, PlaneBuffer::size_of(p.planes[i].type)));
  }
  Imf::DeepScanLineOutputPart out(file, index);
  out.setFrameBuffer(fb);
  out.writePixels(p.height);
}

}  // namespace detail

inline void write_exr(const std::filesystem::path& path, const std::vector<ExrPart>& parts) {
  std::vector<Imf::Header> headers;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    ExrPart p = parts[i];
    if (p.kind == ExrPart::Deep && p.compression != Imf::NO_COMPRESSION) p.compression = Imf::ZIPS_COMPRESSION;
    headers.push_back(detail::header_of(p, static_cast<int>(i)));
  }
  // Parts share one display window: later parts take the first part's.
  Imf::MultiPartOutputFile file(path.c_str(), headers.data(), static_cast<int>(headers.size()), true);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const int index = static_cast<int>(i);
    switch (parts[i].kind) {
      case ExrPart::Scanline: detail::write_flat(file, index, parts[i]); break;
      case ExrPart::Tiled: detail::write_tiled(file, index, parts[i]); break;
      case ExrPart::Deep: detail::write_deep(file, index, parts[i]); break;
    }
  }
}

inline void write_exr(const std::filesystem::path& path, const ExrPart& part) {
  write_exr(path, std::vector<ExrPart>{part});
}

inline std::vector<char> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Rewrites the data window stored in the file's (first) header in place, leaving the
// rest of the file as it was: the way a hostile file claims a size it does not hold.
inline void patch_data_window(const std::filesystem::path& path, int min_x, int min_y, int max_x, int max_y) {
  std::vector<char> bytes = file_bytes(path);
  static const char kKey[] = "dataWindow\0box2i\0";
  const std::string key(kKey, sizeof kKey - 1);
  const auto at = std::search(bytes.begin(), bytes.end(), key.begin(), key.end());
  if (at == bytes.end()) throw std::runtime_error("no dataWindow attribute");
  char* value = &*at + key.size() + 4;  // after the attribute's size field
  const std::int32_t box[4] = {min_x, min_y, max_x, max_y};
  std::memcpy(value, box, sizeof box);  // little-endian, like the file
  write_bytes(path, bytes);
}

// Overwrites `n` bytes at `offset` from the end of the attribute key "<name>\0<type>\0"
// (0 is the size field, 4 the value, a negative offset reaches back into the key).
inline void patch_attribute(std::vector<char>& bytes, const std::string& name, const std::string& type,
                            std::ptrdiff_t offset, const void* data, std::size_t n) {
  const std::string key = name + '\0' + type + '\0';
  const auto at = std::search(bytes.begin(), bytes.end(), key.begin(), key.end());
  if (at == bytes.end()) throw std::runtime_error("no " + name + " attribute");
  std::memcpy(&*at + static_cast<std::ptrdiff_t>(key.size()) + offset, data, n);
}

}  // namespace tvx::fixtures
