// The host's printf-like input file-name pattern: ordinary text with exactly one
// frame-number slot "%<digits>d" (e.g. "shot_%05d.png"), parsed into prefix, width
// and suffix. Any other "%" is ordinary text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/variant_error.h"

namespace tvx {

struct PatternError;

struct Pattern {
  // Widest slot accepted: frame names are zero-filled to at most this many digits. A
  // name past the file system's 255 bytes fails there anyway; the cap keeps a pattern
  // from making every name it formats megabytes long.
  static constexpr std::size_t kMaxWidth = 65535;

  std::string prefix;     // everything before the slot's "%"
  std::string suffix;     // everything after the slot's "d"
  std::size_t width = 0;  // least number of digits of a frame number

  static Result<Pattern, PatternError> parse(std::string_view pattern);

  // prefix + n zero-filled to `width` digits (never cut) + suffix.
  std::string file_name(std::uint32_t frame) const;
  // Text after the last "." of the suffix; empty when the suffix has none.
  std::string extension() const;
  // Normal form "<prefix>%0<width>d<suffix>".
  std::string display() const;

  bool operator==(const Pattern&) const = default;
};

// The variants of PatternError, apart so that PatternError can name them in its base.
struct PatternErrorVariants {
  struct NoSlot {
    std::string pattern;
    std::string example;
  };
  struct ManySlots {
    std::string pattern;
  };
  struct NoWidth {
    std::string pattern;
  };
  // The slot asks for more digits than a file name can be filled to.
  struct WidthTooLarge {
    std::string pattern;
  };

  using Base = VariantError<NoSlot, ManySlots, NoWidth, WidthTooLarge>;
};

struct PatternError : PatternErrorVariants, PatternErrorVariants::Base {
  using Base::Base;

  std::string message() const;
  std::string debug() const;
};

}  // namespace tvx
