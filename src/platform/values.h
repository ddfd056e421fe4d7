// The four one-byte choices that travel through the whole tool, and their names.
// The byte is the position in the table; help texts and parsing live with the
// command line.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tvx {

enum class Backend : std::uint8_t { Auto, TensorRt, Cuda, Mlx, CoreMl, Cpu, Null };
enum class Precision : std::uint8_t { Auto, Fp32, Fp16, Int8 };
enum class InputColorSpace : std::uint8_t { Auto, Srgb, Linear, AcesCg };
enum class EdgeFilter : std::uint8_t { Bilinear, Bicubic };

inline constexpr std::array<std::string_view, 7> kBackendNames = {"auto",   "tensorrt", "cuda", "mlx",
                                                                  "coreml", "cpu",      "null"};
inline constexpr std::array<std::string_view, 4> kPrecisionNames = {"auto", "fp32", "fp16", "int8"};
inline constexpr std::array<std::string_view, 4> kInputColorSpaceNames = {"auto", "srgb", "linear", "acescg"};
inline constexpr std::array<std::string_view, 2> kEdgeFilterNames = {"bilinear", "bicubic"};

constexpr std::string_view name_of(Backend v) { return kBackendNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view name_of(Precision v) { return kPrecisionNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view name_of(InputColorSpace v) { return kInputColorSpaceNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view name_of(EdgeFilter v) { return kEdgeFilterNames[static_cast<std::size_t>(v)]; }

}  // namespace tvx
