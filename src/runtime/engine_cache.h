// The TensorRT engine cache: the folder where the TensorRT provider keeps the engine
// it builds for each SAM 3 graph, under that graph's name prefix, and its timing cache
// (a file the runtime names). What it holds is told from a listing before anything
// is loaded: a run says from it whether engines will be built, the self-check which
// are there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tvx {

enum class GraphKind : std::uint8_t;  // runtime/sam3_graphs.h

// The name prefix of each graph's engine files, in GraphKind order (vision, text,
// decoder): the provider starts the name of every engine it builds for a graph with it.
inline constexpr std::array<std::string_view, 3> kEngineCachePrefixes = {"sam3_vision", "sam3_text", "sam3_decoder"};
// How the name of a built engine ends.
inline constexpr std::string_view kEngineFileSuffix = ".engine";

constexpr std::string_view engine_cache_prefix(GraphKind kind) {
  return kEngineCachePrefixes[static_cast<std::size_t>(kind)];
}

// Which graphs have a built engine in `cache`, in GraphKind order: an entry named
// "<prefix>*.engine". An unlistable folder holds none; a listing that breaks off
// counts what it listed.
std::array<bool, kEngineCachePrefixes.size()> cached_engines(const std::filesystem::path& cache);

// A run's engines are there: one of the vision encoder and one of the decoder.
bool has_cached_engines(const std::filesystem::path& cache);

}  // namespace tvx
