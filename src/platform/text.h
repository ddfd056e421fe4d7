// Text helpers shared by every message of the tool: the quoted form of user text,
// lossless-or-replaced path text, and OS error wording.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tvx {

// The text between double quotes; `"` and `\` escaped with a backslash, tab, CR, LF
// and NUL as \t \r \n \0, other control or non-printable code points as \u{hex};
// printable non-ASCII unchanged. Invalid UTF-8 bytes are shown as U+FFFD.
std::string quoted_form(std::string_view text);

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A path as text for messages: never fails, invalid Unicode becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

// "<system message> (os error N)".
std::string os_error_text(int error_number);

// True for code points that the quoted form escapes as \u{..}: general categories
// Cc, Cf, Cs, Co, Cn, Zl, Zp, and Zs other than U+0020.
bool is_non_printable(char32_t code_point);

// Decodes one UTF-8 code point at `pos`, advancing it; U+FFFD for an invalid sequence
// (consuming one byte).
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of a code point.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace tvx
