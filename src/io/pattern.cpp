/*
 * Scans a file-name pattern for "%<digits>d" slot candidates: the first becomes the frame-number
 * slot, a second one is an error, and any other "%" stays text. The slot's digits give a width
 * capped at kMaxWidth, and the text around the slot becomes prefix and suffix, from which
 * file_name, extension and display build their strings. Errors are PatternError variants, turned
 * into text by two visitors.
 */
#include "io/pattern.h"

#include <optional>

#include "platform/text.h"

namespace tvx {
namespace {

constexpr const char* kExample = "46CA1E60D9_PNG_%05d.png";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A slot candidate: "%" at `percent`, then digits [digits_begin, digits_end), then "d".
struct Slot {
  std::size_t percent;
  std::size_t digits_begin;
  std::size_t digits_end;
  bool has_digits() const { return digits_end > digits_begin; }
  std::size_t end() const { return digits_end + 1; }  // one past the "d"
};

// The first slot candidate at or after `from`; a "%" that is not one is text and the
// scan resumes right after it.
std::optional<Slot> find_slot(std::string_view s, std::size_t from) {
  // Each "%" is tried in turn, so "%%" is no escape: in "%%05d" the first "%" fails and the second
  // yields the slot.
  for (std::size_t i = s.find('%', from); i != std::string_view::npos; i = s.find('%', i + 1)) {
    std::size_t j = i + 1;
    while (j < s.size() && is_digit(s[j])) ++j;
    // "%d" is a candidate with no digits, which parse reports as NoWidth rather than treating as
    // text.
    if (j < s.size() && s[j] == 'd') return Slot{i, i + 1, j};
  }
  return std::nullopt;
}

// Decimal value of a digit run, or nothing when it exceeds `limit` (however long).
std::optional<std::size_t> read_width(std::string_view digits, std::size_t limit) {
  std::size_t value = 0;
  for (char c : digits) {
    // Checking after every digit keeps the value below ten times the limit plus ten, so no run
    // overflows; "%070000d" stops at 70000, and "%0005d" reads as 5.
    value = value * 10 + static_cast<std::size_t>(c - '0');
    if (value > limit) return std::nullopt;
  }
  return value;
}

}  // namespace

Result<Pattern, PatternError> Pattern::parse(std::string_view pattern) {
  const auto slot = find_slot(pattern, 0);
  if (!slot) return fail(PatternError(PatternError::NoSlot{std::string(pattern), kExample}));
  if (!slot->has_digits()) return fail(PatternError(PatternError::NoWidth{std::string(pattern)}));
  // Only the next candidate is examined, and a digitless one wins over ManySlots: "a_%05d_%d"
  // gives NoWidth.
  if (const auto second = find_slot(pattern, slot->end())) {
    if (!second->has_digits()) return fail(PatternError(PatternError::NoWidth{std::string(pattern)}));
    return fail(PatternError(PatternError::ManySlots{std::string(pattern)}));
  }
  const auto width = read_width(pattern.substr(slot->digits_begin, slot->digits_end - slot->digits_begin), kMaxWidth);
  if (!width) return fail(PatternError(PatternError::WidthTooLarge{std::string(pattern)}));
  Pattern p;
  p.prefix = std::string(pattern.substr(0, slot->percent));
  p.suffix = std::string(pattern.substr(slot->end()));
  p.width = *width;
  return p;
}

std::string Pattern::file_name(std::uint32_t frame) const {
  const std::string digits = std::to_string(frame);
  std::string out;
  // Frame 42 at width 5 gets three zeros, "00042"; 123456 at width 5 is kept whole.
  const std::size_t fill = width > digits.size() ? width - digits.size() : 0;
  out.reserve(prefix.size() + fill + digits.size() + suffix.size());
  out += prefix;
  out.append(fill, '0');
  out += digits;
  out += suffix;
  return out;
}

std::string Pattern::extension() const {
  // Only the suffix is searched: "v1.0_%04d" has an empty extension.
  const std::size_t dot = suffix.rfind('.');
  return dot == std::string::npos ? std::string() : suffix.substr(dot + 1);
}

// "shot_%5d.png" and "shot_%005d.png" both display as "shot_%05d.png".
std::string Pattern::display() const { return prefix + "%0" + std::to_string(width) + "d" + suffix; }

namespace {

// std::visit needs an overload for each alternative, so a new variant will not compile until both
// visitors handle it.
struct MessageOf {
  std::string operator()(const PatternError::NoSlot& e) const {
    return "pattern " + quoted_form(e.pattern) + " has no frame-number slot; expected something like " + e.example;
  }
  std::string operator()(const PatternError::ManySlots& e) const {
    return "pattern " + quoted_form(e.pattern) + " has more than one frame-number slot";
  }
  std::string operator()(const PatternError::NoWidth& e) const {
    return "pattern " + quoted_form(e.pattern) + " has a frame-number slot but no width, e.g. %d";
  }
  std::string operator()(const PatternError::WidthTooLarge& e) const {
    return "pattern " + quoted_form(e.pattern) + " has a frame-number width above " +
           std::to_string(Pattern::kMaxWidth) + " digits";
  }
};

struct DebugOf {
  std::string operator()(const PatternError::NoSlot& e) const {
    return DebugFields("NoSlot").text("pattern", e.pattern).text("example", e.example).done();
  }
  std::string operator()(const PatternError::ManySlots& e) const {
    return DebugFields("ManySlots").text("pattern", e.pattern).done();
  }
  std::string operator()(const PatternError::NoWidth& e) const {
    return DebugFields("NoWidth").text("pattern", e.pattern).done();
  }
  std::string operator()(const PatternError::WidthTooLarge& e) const {
    return DebugFields("WidthTooLarge").text("pattern", e.pattern).done();
  }
};

}  // namespace

std::string PatternError::message() const { return std::visit(MessageOf{}, value); }
std::string PatternError::debug() const { return std::visit(DebugOf{}, value); }

}  // namespace tvx
