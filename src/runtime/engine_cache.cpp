/*
 * Lists the cache folder once and marks, for each engine prefix, whether some entry starts with
 * that prefix and ends in the engine suffix. has_cached_engines then needs the vision and decoder
 * marks only; the text mark plays no part in it.
 */
#include "runtime/engine_cache.h"

#include <string>
#include <system_error>

#include "runtime/sam3_graphs.h"

namespace tvx {

namespace {

bool is_engine_of(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) && name.ends_with(kEngineFileSuffix);
}

}  // namespace

std::array<bool, kEngineCachePrefixes.size()> cached_engines(const std::filesystem::path& cache) {
  std::array<bool, kEngineCachePrefixes.size()> found{};
  std::error_code ec;
  std::filesystem::directory_iterator it(cache, ec);
  if (ec) return found;
  const std::filesystem::directory_iterator end;
  while (it != end) {
    const std::string name = it->path().filename().native();
    // A mark once set stays set; "sam3_decoder_x.engine" sets only the decoder slot, while
    // "sam3_decoder.timing" sets none.
    for (std::size_t k = 0; k < found.size(); ++k) found[k] = found[k] || is_engine_of(name, kEngineCachePrefixes[k]);
    it.increment(ec);
    if (ec) break;  // a listing that breaks off ends here
  }
  return found;
}

bool has_cached_engines(const std::filesystem::path& cache) {
  const auto found = cached_engines(cache);
  return found[static_cast<std::size_t>(GraphKind::Vision)] && found[static_cast<std::size_t>(GraphKind::Decoder)];
}

}  // namespace tvx
