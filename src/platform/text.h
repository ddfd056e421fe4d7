// Text helpers shared by every message of the tool: the quoted form of user text,
// lossless-or-replaced path text, OS error wording, and the debug form of error values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tvx {

// The text between double quotes; `"` and `\` escaped with a backslash, tab, CR, LF
// and NUL as \t \r \n \0, other control, non-printable or combining code points as
// \u{hex}; printable non-ASCII unchanged. Invalid UTF-8 bytes are shown as U+FFFD.
std::string quoted_form(std::string_view text);

// Text from outside (a decoder's or a child's message, a file's bytes) made fit for
// one line of our own messages: valid UTF-8 (invalid sequences become U+FFFD) with
// control characters and line or paragraph separators written as the quoted form
// writes them (\t \r \n \0, else \u{hex}). Nothing else changes, backslashes included.
std::string one_line_text(std::string_view bytes);

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A path as text for messages: never fails, invalid Unicode becomes U+FFFD, and
// control characters are escaped as `one_line_text` escapes them, so that a path
// cannot drive the terminal. Any other path, backslashes included, shows as it is.
std::string path_text(const std::filesystem::path& path);

// The system's message for an errno value; safe to call from any thread.
std::string os_error_message(int error_number);

// "<system message> (os error N)".
std::string os_error_text(int error_number);

// Builds the debug form of an error variant, "Name { a: x, b: y }". Text, paths and
// list items are shown in quoted form; add() takes a field already rendered.
class DebugFields {
 public:
  explicit DebugFields(std::string_view name);
  DebugFields& add(std::string_view field, std::string_view rendered);
  DebugFields& text(std::string_view field, std::string_view value);
  DebugFields& path(std::string_view field, const std::filesystem::path& value);
  DebugFields& num(std::string_view field, std::uint64_t value);
  DebugFields& list(std::string_view field, const std::vector<std::string>& items);
  std::string done() const;

 private:
  std::string out_;
  bool first_ = true;
};

// `value` with exactly `decimals` decimals, right-aligned in at least `width`
// characters ("%*.*f": rounded to nearest, exact halves to even).
std::string fixed(double value, int decimals, int width = 0);

// Equal but for the case of ASCII letters.
bool equal_ascii_fold(std::string_view a, std::string_view b);

// The items with the separator between them.
std::string join(const std::vector<std::string>& items, std::string_view separator);

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim_white_space(std::string_view text);

// True for code points that the quoted form escapes as \u{..}: general categories
// Cc, Cf, Cs, Co, Cn, Zl, Zp, and Zs other than U+0020.
bool is_non_printable(char32_t code_point);

// True for combining marks (general categories Mn, Mc, Me), which the quoted form
// also escapes so that a mark never joins the quote or backslash before it.
bool is_combining(char32_t code_point);

// Decodes one UTF-8 code point at `pos`, advancing it; U+FFFD for an invalid sequence
// (consuming one byte).
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of a code point.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace tvx
