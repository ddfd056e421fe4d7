// Pattern::parse on arbitrary text; an accepted pattern must name frames, show its
// normal form and re-parse to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "io/pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = tvx::Pattern::parse(text);
  if (!p) {
    (void)p.error().message();
    (void)p.error().debug();
    return 0;
  }
  if (p->width > tvx::Pattern::kMaxWidth) std::abort();
  const std::string name = p->file_name(UINT32_MAX);
  if (name.size() < p->prefix.size() + p->suffix.size() + 10) std::abort();
  (void)p->file_name(0);
  (void)p->extension();
  // The normal form parses back to the same pattern (when the prefix itself holds no
  // slot-like text, which the original parse already ruled out).
  auto again = tvx::Pattern::parse(p->display());
  if (!again || !(*again == *p)) std::abort();
  return 0;
}
