// The host's printf-like input file-name pattern: ordinary text with exactly one
// frame-number slot "%<digits>d" (e.g. "shot_%05d.png"), parsed into prefix, width
// and suffix. Any other "%" is ordinary text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/result.h"

namespace tvx {

struct PatternError;

struct Pattern {
  // Widest slot accepted: frame names are zero-filled to at most this many digits.
  static constexpr std::size_t kMaxWidth = 65535;

  std::string prefix;  // everything before the slot's "%"
  std::string suffix;  // everything after the slot's "d"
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

struct PatternError {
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

  using Variant = std::variant<NoSlot, ManySlots, NoWidth, WidthTooLarge>;
  Variant value;

  template <class V>
  PatternError(V v) : value(std::move(v)) {}  // NOLINT: implicit by design

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V& as() const {
    return std::get<V>(value);
  }

  std::string message() const;
  std::string debug() const;
};

}  // namespace tvx
