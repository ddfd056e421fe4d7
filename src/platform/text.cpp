#include "platform/text.h"

#include <unicode/uchar.h>

#include <cstdio>
#include <cstring>

namespace tvx {

// Expects pos < s.size(); every caller here loops while it holds.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  // The lead byte gives the continuation count, its payload bits and the least code point that
  // length may encode, which rejects overlong forms: C0 80 decodes to 0, below 0x80, so it gives
  // U+FFFD.
  int extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return 0xFFFD;
  }
  // The last continuation byte must lie inside s: at pos 0 of a 2-byte string, extra 1 fits, extra
  // 2 does not.
  if (pos + extra >= s.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (int i = 1; i <= extra; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Surrogates and points above U+10FFFF are no scalar values. Every failure consumes only the
  // lead byte, so decoding resumes at the next byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += extra + 1;
  return cp;
}

// The byte count follows the range: U+00E9 is below 0x800, so it becomes C3 A9 (0xC0 | 0x03, 0x80
// | 0x29).
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_non_printable(char32_t cp) {
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return true;
    // Only the ASCII space prints as itself; U+00A0 and the other space separators are escaped.
    case U_SPACE_SEPARATOR: return cp != U' ';
    default: return false;
  }
}

bool is_combining(char32_t cp) {
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_NON_SPACING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_ENCLOSING_MARK: return true;
    default: return false;
  }
}

namespace {

// The quoted form's escape of one code point, when it has one.
bool append_escape(std::string& out, char32_t cp) {
  switch (cp) {
    case U'\t': out += "\\t"; return true;
    case U'\r': out += "\\r"; return true;
    case U'\n': out += "\\n"; return true;
    case U'\0': out += "\\0"; return true;
    default: break;
  }
  return false;
}

void append_code_point_escape(std::string& out, char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
  out += buf;
}

}  // namespace

std::string quoted_form(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = next_code_point(text, pos);
    if (cp == U'"' || cp == U'\\') {
      out += '\\';
      append_utf8(out, cp);
      continue;
    }
    if (append_escape(out, cp)) continue;
    if (is_non_printable(cp) || is_combining(cp)) {
      append_code_point_escape(out, cp);
    } else {
      append_utf8(out, cp);
    }
  }
  out += '"';
  return out;
}

std::string one_line_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const char32_t cp = next_code_point(bytes, pos);
    if (append_escape(out, cp)) continue;
    const auto type = u_charType(static_cast<UChar32>(cp));
    if (type == U_CONTROL_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR) {
      append_code_point_escape(out, cp);
    } else {
      append_utf8(out, cp);
    }
  }
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Valid input comes back byte for byte; each invalid byte becomes EF BF BD.
  for (std::size_t pos = 0; pos < bytes.size();) append_utf8(out, next_code_point(bytes, pos));
  return out;
}

std::string path_text(const std::filesystem::path& path) { return one_line_text(path.native()); }

namespace {

// strerror_r comes in a GNU form (returns the text) and a POSIX form (fills the buffer);
// whichever the headers declare is taken.
[[maybe_unused]] const char* strerror_r_text(const char* text, const char* /*buffer*/) { return text; }
// Overload resolution on strerror_r's return type picks this POSIX form, where 0 means the buffer
// holds the message.
[[maybe_unused]] const char* strerror_r_text(int rc, const char* buffer) { return rc == 0 ? buffer : "Unknown error"; }

}  // namespace

std::string os_error_message(int error_number) {
  // Not strerror: it may share one buffer between threads, and reader lanes report errors.
  char buffer[256] = {};
  return strerror_r_text(::strerror_r(error_number, buffer, sizeof buffer), buffer);
}

std::string os_error_text(int error_number) {
  return os_error_message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

std::string fixed(double value, int decimals, int width) {
  char buf[64];
  // snprintf returns the full length even when it truncates, so 64 or more means printing again
  // into a string of that size plus the terminator; 1e100 with 2 decimals needs 104.
  const int n = std::snprintf(buf, sizeof buf, "%*.*f", width, decimals, value);
  if (n < 0) return "?";
  if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n) + 1, '\0');  // huge magnitudes
  std::snprintf(out.data(), out.size(), "%*.*f", width, decimals, value);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool equal_ascii_fold(std::string_view a, std::string_view b) {
  // Only A–Z fold (adding 32 gives the lower case); bytes above 0x7F must match exactly.
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

namespace {

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t pos = begin;
    if (!is_white_space(next_code_point(text, pos))) break;
    begin = pos;
  }
  // From the back, the last code point's start is found by stepping over continuation bytes; if
  // decoding from there does not end at `end`, the tail is invalid and trimming stops, as U+FFFD
  // is no white space.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    const char32_t c = next_code_point(text, pos);
    if (pos != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// add() puts ", " before each field after the first and done() closes the brace, so two fields
// give "E { a: 1, b: 2 }" and none gives "E {  }".
DebugFields::DebugFields(std::string_view name) : out_(std::string(name) + " { ") {}

DebugFields& DebugFields::add(std::string_view field, std::string_view rendered) {
  if (!first_) out_ += ", ";
  first_ = false;
  out_ += field;
  out_ += ": ";
  out_ += rendered;
  return *this;
}

DebugFields& DebugFields::text(std::string_view field, std::string_view value) {
  return add(field, quoted_form(value));
}

DebugFields& DebugFields::path(std::string_view field, const std::filesystem::path& value) {
  return add(field, quoted_form(lossy_utf8(value.native())));
}

DebugFields& DebugFields::num(std::string_view field, std::uint64_t value) { return add(field, std::to_string(value)); }

// Items are quoted and comma-separated inside brackets; no items give [].
DebugFields& DebugFields::list(std::string_view field, const std::vector<std::string>& items) {
  std::string rendered = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) rendered += ", ";
    rendered += quoted_form(items[i]);
  }
  return add(field, rendered + "]");
}

std::string DebugFields::done() const { return out_ + " }"; }

}  // namespace tvx
